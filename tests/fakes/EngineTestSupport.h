#pragma once
// Shared pieces of the engine's unit tests: a captured log and fakes of the adapters.

#include <QCoreApplication>
#include <QStringList>
#include <QTemporaryDir>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/Log.h"
#include "engine/InterfaceTable.h"
#include "engine/RemoteAccess.h"

// Collects the texts of the log lines written while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    QStringList Texts() const;
    bool Contains(const QString& text) const { return Texts().contains(text); }

private:
    mutable std::mutex m_mutex;
    QStringList m_lines;
    int m_id = 0;
};

// A remote-access service whose answers the test sets.
class FakeRemoteAccess : public IRemoteAccess {
public:
    int setEntryResult = 0;
    int setCredentialsResult = 0;
    int dialResult = 0;
    uint64_t dialHandle = 42;
    bool dialWaitsForHangUp = false;  // the dial blocks until HangUp, then fails with dialResult
    std::deque<std::pair<int, uint32_t>> statusAnswers;  // (code, state); last one repeats

    QString entryName;
    VpnEntry entry;
    QString preSharedKey;
    int dialCalls = 0;
    QList<uint64_t> hungUp;

    int GetEntryProperties(const QString& name, VpnEntry* out) override;
    int SetEntryProperties(const QString& name, const VpnEntry& e) override;
    int SetCredentials(const QString& name, const QString& psk) override;
    int Dial(const QString& name, const QString& user, const QString& password,
             ConnectionHandle& handle) override;
    int GetConnectStatus(uint64_t handle, uint32_t* state) override;
    void HangUp(uint64_t handle) override;

private:
    std::mutex m_mutex;
    std::condition_variable m_hungUp;
};

// An interface table whose reads the test scripts; the last answer repeats.
class FakeInterfaceTable : public IInterfaceTable {
public:
    struct Answer {
        int code = 0;
        QList<InterfaceRow> rows;
    };
    explicit FakeInterfaceTable(std::deque<Answer> answers) : m_answers(std::move(answers)) {}
    int Read(QList<InterfaceRow>* rows) override;

    std::atomic<int> reads{0};  // whole-table reads so far

private:
    std::mutex m_mutex;
    std::deque<Answer> m_answers;
};
