#pragma once

// A purpose-built TCP server for wire-level tests: it records the raw bytes of each request and
// then either answers with fixed bytes or holds the connection open without answering.
//
// Scripted servers take one step per request, in arrival order, and keep a connection open
// after an answer so the client can send its next request on it (HTTP/1.1 keep-alive); the
// last step repeats for any further request. A held or dripping connection is closed after
// kGuard at the latest, so a client that never gives up fails its test instead of hanging it.

#include <QByteArray>
#include <QList>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class RawServer {
public:
    enum class Mode { Respond, Hold };

    struct Step {
        enum class Kind {
            Respond,  // send `bytes`, then wait for the next request on the same connection
            Hold,     // read the request and never answer
            Drip,     // send `bytes`, then one more byte every dripInterval, without end
        };
        Kind kind = Kind::Respond;
        QByteArray bytes;
    };

    static constexpr std::chrono::seconds kGuard{30};
    static constexpr std::chrono::milliseconds kDripInterval{200};

    // Every request on its own connection, answered with `response` (then closed) or held.
    explicit RawServer(Mode mode, QByteArray response = QByteArray());
    // Requests answered by `steps` in order, connections kept open between them.
    explicit RawServer(QList<Step> steps);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int Port() const { return m_port; }

    // Replaces the script before the requests it is for arrive (an answer may have to name the
    // server's own port).
    void SetSteps(QList<Step> steps);

    // The raw bytes of the n-th request (headers and the body its Content-Length announces),
    // waiting for it to arrive; empty if none came within a generous bound.
    QByteArray Request(int n = 0);

    // How many requests have arrived so far (no waiting).
    int RequestCount();

    // The number of the connection (0, 1, ... in order of acceptance) the n-th request came
    // on; -1 if it never came.
    int ConnectionOf(int n);

private:
    void Start();
    void Run();
    // Serves one connection; returns false when the server is stopping.
    bool Serve(int fd, int connection);
    // Waits until the server stops or `limit` has passed; true when stopping.
    bool WaitForStop(std::chrono::steady_clock::duration limit);

    bool m_scripted = false;
    QList<Step> m_steps;
    int m_listen = -1;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop = false;
    QList<QByteArray> m_requests;
    QList<int> m_connections;
    QList<int> m_open;
};
