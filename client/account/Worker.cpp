/*
 * Runs a body on its own thread and passes its messages through a sink shared under a mutex.
 * Disconnect clears the sink under that mutex, so once it returns no message reaches the old sink.
 */
#include "account/Worker.h"

#include <mutex>

struct CWorker::Shared {
    std::mutex sinkLock;  // held while a result is delivered, so Disconnect() waits for it
    MessageSink sink;
};

CWorker::CWorker(Body body, MessageSink sink) : m_shared(std::make_shared<Shared>()) {
    m_shared->sink = std::move(sink);
    // The thread holds its own reference, so Shared outlives the handle.
    std::shared_ptr<Shared> shared = m_shared;
    m_thread = StartWorker([shared, body = std::move(body)] {
        MessageSink send = [shared](const WorkerMessage& message) {
            std::lock_guard<std::mutex> lock(shared->sinkLock);
            if (shared->sink) {
                shared->sink(message);
            }
        };
        body(send);
    });
    m_started = m_thread.Valid();
}

CWorker::~CWorker() {
    Disconnect();
}

bool CWorker::Wait(std::chrono::milliseconds limit) {
    return m_thread.Wait(static_cast<int>(limit.count()));
}

void CWorker::Disconnect() {
    std::lock_guard<std::mutex> lock(m_shared->sinkLock);
    m_shared->sink = nullptr;
}
