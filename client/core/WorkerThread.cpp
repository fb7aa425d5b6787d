/*
 * WorkerHandle and its detached thread share one State through a shared_ptr, so it stays valid for
 * whichever side lives longer. The thread sets done under the mutex and notifies, and Wait sleeps
 * on the condition variable up to its bound. SerialWorker's Queue is shared with its drain thread.
 * Post appends a task and starts a drain only when none is running. Because the drain clears
 * `running` under the same mutex with which it sees the queue empty, a task posted meanwhile is
 * either taken by that drain or starts a new one.
 */
#include "core/WorkerThread.h"

#include <chrono>
#include <deque>
#include <system_error>
#include <thread>

bool WorkerHandle::Wait(int timeoutMs) const {
    if (!m_state) {
        return true;
    }
    std::unique_lock lock(m_state->mutex);
    // The predicate handles a notify that came before the wait and any spurious wakeup.
    return m_state->ended.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [this] { return m_state->done; });
}

WorkerHandle StartWorker(std::function<void()> body) {
    WorkerHandle handle;
    auto state = std::make_shared<WorkerHandle::State>();
    try {
        std::thread([state, body = std::move(body)] {
            body();
            std::lock_guard lock(state->mutex);
            state->done = true;
            state->ended.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // std::thread throws system_error when no thread can be started; the handle is then
        // returned without state, so it is invalid.
        return handle;
    }
    handle.m_state = std::move(state);
    return handle;
}

struct SerialWorker::Queue {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    bool running = false;
    WorkerHandle worker;

    // Runs the queued tasks until none is left.
    static void Drain(const std::shared_ptr<Queue>& queue) {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(queue->mutex);
                if (queue->tasks.empty()) {
                    queue->running = false;
                    return;
                }
                task = std::move(queue->tasks.front());
                queue->tasks.pop_front();
            }
            task();
        }
    }
};

SerialWorker::SerialWorker() : m_queue(std::make_shared<Queue>()) {}

void SerialWorker::Post(std::function<void()> task) {
    {
        std::lock_guard lock(m_queue->mutex);
        m_queue->tasks.push_back(std::move(task));
        if (m_queue->running) {
            return;
        }
        m_queue->running = true;
        m_queue->worker = StartWorker([queue = m_queue] { Queue::Drain(queue); });
        if (m_queue->worker.Valid()) {
            return;
        }
    }
    // With no thread, the drain runs on the caller once the lock is released. `running` stays true
    // until the queue is empty, so concurrent Posts only enqueue, and this caller runs their tasks
    // too.
    Queue::Drain(m_queue);
}

bool SerialWorker::Wait(int timeoutMs) const {
    WorkerHandle worker;
    {
        std::lock_guard lock(m_queue->mutex);
        if (!m_queue->running) {
            return true;
        }
        worker = m_queue->worker;
    }
    return worker.Wait(timeoutMs);
}
