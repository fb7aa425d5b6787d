// Worker threads outliving the window that started them.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "account/MessageQueue.h"
#include "account/Worker.h"

namespace {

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
    endedFuture.wait();
    EXPECT_EQ(delivered->load(), 0);
}

TEST(Worker, ResultsArriveInOrderAndWaitEnds) {
    auto queue = std::make_shared<CMessageQueue>();
    CWorker worker(
        [queue](const MessageSink& send) {
            send(WorkerMessage{AccountMessage::WM_SMS_SEND_RESULT, 200, {}, {}});
            send(WorkerMessage{AccountMessage::WM_SMS_SEND_RESULT, 400, QString("1002 busy"), {}});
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
    EXPECT_TRUE(worker.Wait(CWorker::kWaitLimit));
}

}  // namespace
