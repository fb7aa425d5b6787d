#include "account/Worker.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

struct CWorker::Shared {
    std::mutex sinkLock;  // held while a result is delivered, so Disconnect() waits for it
    MessageSink sink;
    std::mutex doneLock;
    std::condition_variable doneSignal;
    bool done = false;
};

CWorker::CWorker(Body body, MessageSink sink) : m_shared(std::make_shared<Shared>()) {
    m_shared->sink = std::move(sink);
    std::shared_ptr<Shared> shared = m_shared;
    try {
        std::thread thread([shared, body = std::move(body)] {
            MessageSink send = [shared](const WorkerMessage& message) {
                std::lock_guard<std::mutex> lock(shared->sinkLock);
                if (shared->sink) {
                    shared->sink(message);
                }
            };
            body(send);
            {
                std::lock_guard<std::mutex> lock(shared->doneLock);
                shared->done = true;
            }
            shared->doneSignal.notify_all();
        });
        thread.detach();
        m_started = true;
    } catch (const std::system_error&) {
        m_started = false;
    }
}

CWorker::~CWorker() {
    Disconnect();
}

bool CWorker::Wait(std::chrono::milliseconds limit) {
    if (!m_started) {
        return false;
    }
    std::unique_lock<std::mutex> lock(m_shared->doneLock);
    return m_shared->doneSignal.wait_for(lock, limit, [this] { return m_shared->done; });
}

void CWorker::Disconnect() {
    std::lock_guard<std::mutex> lock(m_shared->sinkLock);
    m_shared->sink = nullptr;
}
