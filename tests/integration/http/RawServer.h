#pragma once

// A purpose-built TCP server for wire-level tests: it records the raw bytes of each request and
// then either answers with fixed bytes or holds the connection open without answering.

#include <QByteArray>
#include <QList>

#include <condition_variable>
#include <mutex>
#include <thread>

class RawServer {
public:
    enum class Mode { Respond, Hold };

    explicit RawServer(Mode mode, QByteArray response = QByteArray());
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int Port() const { return m_port; }

    // The raw bytes of the n-th request (headers and the body its Content-Length announces),
    // waiting for it to arrive; empty if none came within a generous bound.
    QByteArray Request(int n = 0);

private:
    void Run();

    Mode m_mode;
    QByteArray m_response;
    int m_listen = -1;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop = false;
    QList<QByteArray> m_requests;
    QList<int> m_open;
};
