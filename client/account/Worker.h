#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "account/AccountMessages.h"
#include "core/WorkerThread.h"

// A plain worker thread whose results go to a sink for as long as its owner holds this handle.
//
// The body runs on its own thread with everything it needs captured by value or by shared
// pointer, so it may outlive the handle: destroying the handle stops the deliveries (waiting for
// one already in progress) and lets a still-running body finish on its own.
class CWorker {
public:
    using Body = std::function<void(const MessageSink& send)>;

    // Starts `body` at once. Started() tells whether the thread could be created.
    CWorker(Body body, MessageSink sink);
    ~CWorker();
    CWorker(const CWorker&) = delete;
    CWorker& operator=(const CWorker&) = delete;

    bool Started() const { return m_started; }

    // Waits until the body has returned, at most `limit`. True when nothing is left running (the
    // body has returned, or the thread never started); false on time-out.
    bool Wait(std::chrono::milliseconds limit);

    // Stops forwarding results to the sink. Called by the destructor; a caller that goes away
    // early may call it itself.
    void Disconnect();

    // The bound the client puts on every wait for a worker.
    static constexpr std::chrono::milliseconds kWaitLimit{1500};

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
    WorkerHandle m_thread;
    bool m_started = false;
};
