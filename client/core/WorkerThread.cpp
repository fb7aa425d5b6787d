#include "core/WorkerThread.h"

#include <chrono>
#include <system_error>
#include <thread>

bool WorkerHandle::Wait(int timeoutMs) const {
    if (!m_state) {
        return true;
    }
    std::unique_lock lock(m_state->mutex);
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
        return handle;
    }
    handle.m_state = std::move(state);
    return handle;
}
