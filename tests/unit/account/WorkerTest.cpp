// Worker threads outliving the window that started them.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>

#include "account/Worker.h"

namespace {

// Collects a worker's results for a test that waits for them one by one.
class MessageQueue : public std::enable_shared_from_this<MessageQueue> {
public:
    // The returned sink holds its own shared_ptr to the queue, so the queue outlives the test's
    // handle for as long as the worker keeps the sink. It therefore requires the queue to be owned
    // by a shared_ptr, as shared_from_this does.
    MessageSink Sink() {
        std::shared_ptr<MessageQueue> self = shared_from_this();
        return [self](const WorkerMessage& message) {
            {
                std::lock_guard<std::mutex> lock(self->m_lock);
                self->m_messages.push_back(message);
            }
            // The notify follows the lock's release, so a woken Next can take the lock at once.
            self->m_signal.notify_all();
        };
    }
    // Once closed, Next stops blocking when the queue has drained, which lets a test detect that
    // no further results come.
    void Close() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_closed = true;
        }
        m_signal.notify_all();
    }
    // The next result; no value once the queue is closed and empty.
    std::optional<WorkerMessage> Next() {
        std::unique_lock<std::mutex> lock(m_lock);
        // The predicate covers results that arrived before the wait began, and spurious wake-ups.
        m_signal.wait(lock, [this] { return !m_messages.empty() || m_closed; });
        // Empty here can only mean closed, because the wait returns on nothing else.
        if (m_messages.empty()) {
            return std::nullopt;
        }
        WorkerMessage message = m_messages.front();
        m_messages.pop_front();
        return message;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_signal;
    std::deque<WorkerMessage> m_messages;
    bool m_closed = false;
};

// The task blocks until released, so the 20 ms Wait times out and the worker is destroyed with its
// thread still running. The message sent after the release must not reach the handler. The counter
// lives in a shared_ptr so a late call would touch live memory.
TEST(Worker, NothingReachesAnOwnerThatWentAway) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> ended;
    std::future<void> endedFuture = ended.get_future();
    auto delivered = std::make_shared<std::atomic<int>>(0);
    {
        CWorker worker(
            [released, &ended](const MessageSink& send) {
                released.wait();
                send(WorkerMessage{AccountMessage::WM_AUTH_RESULT, 0, {}, {}});
                ended.set_value();
            },
            [delivered](const WorkerMessage&) { ++*delivered; });
        ASSERT_TRUE(worker.Started());
        EXPECT_FALSE(worker.Wait(std::chrono::milliseconds(20)));
    }
    release.set_value();
    // Waiting for the task to finish guarantees the send has already happened before the count is
    // checked.
    endedFuture.wait();
    EXPECT_EQ(delivered->load(), 0);
}

TEST(Worker, ResultsArriveInOrderAndWaitEnds) {
    auto queue = std::make_shared<MessageQueue>();
    CWorker worker(
        [queue](const MessageSink& send) {
            send(WorkerMessage{AccountMessage::WM_SMS_SEND_RESULT, 200, {}, {}});
            send(WorkerMessage{AccountMessage::WM_SMS_SEND_RESULT, 400, QString("1002 busy"), {}});
            // The task closes the queue only after both sends, so the third Next below returns
            // empty rather than blocking.
            queue->Close();
        },
        queue->Sink());
    std::optional<WorkerMessage> first = queue->Next();
    std::optional<WorkerMessage> second = queue->Next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->code, 200);
    EXPECT_EQ(second->code, 400);
    EXPECT_EQ(second->text, QString("1002 busy"));
    EXPECT_FALSE(queue->Next());
    // The task has ended by now, so waiting the full limit is expected to succeed.
    EXPECT_TRUE(worker.Wait(CWorker::kWaitLimit));
}

}  // namespace
