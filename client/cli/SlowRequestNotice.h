#pragma once
// Tells the terminal what the command waits for when a request to the orchestrator takes a
// while: "Contacting the orchestrator at HOST…" on stderr once a request has run a second.

#include <QObject>
#include <QSet>

#include <memory>

class SlowRequestNotice : public QObject {
    Q_OBJECT
public:
    // Watches every request of this process while it lives; made on the main thread before
    // any worker starts.
    explicit SlowRequestNotice(int delayMs = 1000, QObject* parent = nullptr);
    ~SlowRequestNotice() override;
    SlowRequestNotice(const SlowRequestNotice&) = delete;
    SlowRequestNotice& operator=(const SlowRequestNotice&) = delete;

private:
    struct Mailbox;
    void Started(quint64 id, const QString& host);
    void Ended(quint64 id);

    int m_delayMs;
    std::shared_ptr<Mailbox> m_mailbox;
    QSet<quint64> m_pending;
};
