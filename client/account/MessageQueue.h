#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "account/AccountMessages.h"

// Collects worker results for a caller that waits for them instead of handling them as they
// come (the command-line front end). Shared with the worker through a shared pointer.
class CMessageQueue : public std::enable_shared_from_this<CMessageQueue> {
public:
    // A sink that appends to this queue; it keeps the queue alive.
    MessageSink Sink();

    // No more results will come (the worker has ended).
    void Close();

    // The next result, waiting as long as the worker runs; no value once the queue is closed and
    // empty.
    std::optional<WorkerMessage> Next();

private:
    std::mutex m_lock;
    std::condition_variable m_signal;
    std::deque<WorkerMessage> m_messages;
    bool m_closed = false;
};
