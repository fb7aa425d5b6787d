#include "cli/SlowRequestNotice.h"

#include <QTimer>

#include <cstdio>
#include <mutex>

#include "net/HttpClient.h"

// The way from the requesting threads to this object while it exists; a request that ends
// after it is gone finds nobody.
struct SlowRequestNotice::Mailbox {
    std::mutex mutex;
    SlowRequestNotice* target = nullptr;

    template <class Call>
    void Post(Call call) {
        std::lock_guard lock(mutex);
        if (target != nullptr) {
            SlowRequestNotice* to = target;
            QMetaObject::invokeMethod(
                to, [to, call = std::move(call)] { call(*to); }, Qt::QueuedConnection);
        }
    }
};

SlowRequestNotice::SlowRequestNotice(int delayMs, QObject* parent)
    : QObject(parent), m_delayMs(delayMs), m_mailbox(std::make_shared<Mailbox>()) {
    m_mailbox->target = this;
    const std::shared_ptr<Mailbox> mailbox = m_mailbox;
    CHttpClient::RequestObserver observer;
    // Posted from one worker thread to this object, a request's end never overtakes its start.
    observer.started = [mailbox](quint64 id, const QString& host) {
        mailbox->Post([id, host](SlowRequestNotice& notice) { notice.Started(id, host); });
    };
    observer.ended = [mailbox](quint64 id) {
        mailbox->Post([id](SlowRequestNotice& notice) { notice.Ended(id); });
    };
    CHttpClient::SetRequestObserver(std::move(observer));
}

SlowRequestNotice::~SlowRequestNotice() {
    CHttpClient::SetRequestObserver({});
    std::lock_guard lock(m_mailbox->mutex);
    m_mailbox->target = nullptr;
}

void SlowRequestNotice::Started(quint64 id, const QString& host) {
    m_pending.insert(id);
    QTimer::singleShot(m_delayMs, this, [this, id, host] {
        if (!m_pending.contains(id)) {
            return;
        }
        std::fprintf(stderr, "Contacting the orchestrator at %s\u2026\n",
                     host.toUtf8().constData());
        std::fflush(stderr);
    });
}

void SlowRequestNotice::Ended(quint64 id) {
    m_pending.remove(id);
}
