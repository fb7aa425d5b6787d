/*
 * A mutex-guarded deque is filled by sinks on the worker's thread and drained by Next on the
 * waiting thread. The condition variable wakes Next on each push and on Close.
 */
#include "account/MessageQueue.h"

MessageSink CMessageQueue::Sink() {
    std::shared_ptr<CMessageQueue> self = shared_from_this();
    return [self](const WorkerMessage& message) {
        {
            std::lock_guard<std::mutex> lock(self->m_lock);
            self->m_messages.push_back(message);
        }
        self->m_signal.notify_all();
    };
}

void CMessageQueue::Close() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_closed = true;
    }
    m_signal.notify_all();
}

std::optional<WorkerMessage> CMessageQueue::Next() {
    std::unique_lock<std::mutex> lock(m_lock);
    // Results pushed before Close are still handed out; Next gives no value only once the queue is
    // both closed and empty.
    m_signal.wait(lock, [this] { return !m_messages.empty() || m_closed; });
    if (m_messages.empty()) {
        return std::nullopt;
    }
    WorkerMessage message = m_messages.front();
    m_messages.pop_front();
    return message;
}
