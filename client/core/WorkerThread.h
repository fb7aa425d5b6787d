#pragma once
// The client's one worker primitive: a plain detached thread whose end can be waited for with a
// bound. A worker still running when its waiter gives up keeps running on its own; the handle
// only observes it. Account workers (CWorker) add their result sink on top of it.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class WorkerHandle {
public:
    WorkerHandle() = default;

    // False for a handle of a worker that could not be started (or none).
    bool Valid() const { return m_state != nullptr; }

    // Waits at most `timeoutMs` for the worker to end. True when nothing is left running: the
    // worker has ended, or none was started. False on time-out.
    bool Wait(int timeoutMs) const;

private:
    friend WorkerHandle StartWorker(std::function<void()> body);
    struct State {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
    };
    std::shared_ptr<State> m_state;
};

// Runs `body` on a new detached thread. An invalid handle when the thread cannot be started.
WorkerHandle StartWorker(std::function<void()> body);

// Tasks run one at a time, in the order posted, on a worker started when the first one is posted
// and ending when none is left. Tasks still queued when the object goes keep running on their own.
// When no thread can be started, the tasks run on the poster's thread.
class SerialWorker {
public:
    SerialWorker();

    void Post(std::function<void()> task);

    // Waits at most `timeoutMs` for the tasks posted so far to end. True when none is left.
    bool Wait(int timeoutMs) const;

private:
    struct Queue;
    std::shared_ptr<Queue> m_queue;
};
