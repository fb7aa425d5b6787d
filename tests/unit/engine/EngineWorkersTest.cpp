// The engine's real workers as the state machine uses them, with a dialer that takes its time.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "EngineTestSupport.h"
#include "engine/EngineWorkers.h"
#include "engine/RouteHelperClient.h"

namespace {

// A dialer whose hang-up holds until the test lets it go, as NetworkManager's answer may.
class SlowHangUp : public FakeRemoteAccess {
public:
    void HangUp(uint64_t handle) override {
        std::unique_lock lock(m_mutex);
        m_started.push_back(handle);
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_released; });
        m_ended.push_back(handle);
    }
    bool WaitStarted(int ms) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(ms),
                                  [this] { return !m_started.empty(); });
    }
    void Release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    QList<uint64_t> Ended() {
        std::lock_guard lock(m_mutex);
        return m_ended;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;
    QList<uint64_t> m_started;
    QList<uint64_t> m_ended;
};

}  // namespace

TEST(EngineWorkers, HangUpNeverHoldsTheCallerAndShutdownWaitsForIt) {
    auto dialer = std::make_shared<SlowHangUp>();
    auto attempt = std::make_shared<Attempt>();
    attempt->connection.Set(42);
    EngineWorkersConfig config;
    config.ras = dialer;
    EngineWorkers workers(config);

    auto asked = std::async(std::launch::async, [&] { workers.HangUp(*attempt); });
    const bool returned = asked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the caller waited for the dialer";
    EXPECT_TRUE(attempt->connection.Empty());
    ASSERT_TRUE(dialer->WaitStarted(10000));
    EXPECT_TRUE(dialer->Ended().isEmpty());

    dialer->Release();
    workers.WaitForPendingCalls(30000);
    EXPECT_EQ(dialer->Ended(), QList<uint64_t>{42});
    asked.wait();
}

// A route call asked for after a hang-up waits for the tunnel to be down, while the hang-up never
// waits for route calls.
TEST(EngineWorkers, RouteCallsFollowTheHangUpBeforeThem) {
    // No route service can be reached, so a call that runs fails at once.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket");
    auto dialer = std::make_shared<SlowHangUp>();
    auto attempt = std::make_shared<Attempt>();
    attempt->connection.Set(7);
    EngineWorkersConfig config;
    config.ras = dialer;
    config.routeCallTimeoutMs = 30000;
    EngineWorkers workers(config);

    workers.HangUp(*attempt);
    ASSERT_TRUE(dialer->WaitStarted(10000));
    std::promise<bool> answered;
    workers.CallRouteHelper(kRouteHelperRemove, RoutePolicy{}, [&answered, dialer](int32_t) {
        answered.set_value(!dialer->Ended().isEmpty());
    });
    std::future<bool> tunnelWasDown = answered.get_future();
    // No answer while the hang-up holds (a wrong order would answer at once).
    EXPECT_EQ(tunnelWasDown.wait_for(std::chrono::seconds(2)), std::future_status::timeout);
    dialer->Release();
    ASSERT_EQ(tunnelWasDown.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(tunnelWasDown.get());
    workers.WaitForPendingCalls(30000);
}

// Shutting down with a hung dialer and a route call behind it: the wait ends after its bound for
// both together, while the hang-up and the call are still held (the program then goes; the
// route service removes the routes of a caller that left).
TEST(EngineWorkers, ShutdownWaitIsBoundedForHangUpsAndRouteCallsTogether) {
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket");
    auto dialer = std::make_shared<SlowHangUp>();
    auto attempt = std::make_shared<Attempt>();
    attempt->connection.Set(9);
    EngineWorkersConfig config;
    config.ras = dialer;
    config.routeCallTimeoutMs = 60000;
    EngineWorkers workers(config);

    workers.HangUp(*attempt);
    ASSERT_TRUE(dialer->WaitStarted(10000));
    std::promise<void> answered;
    workers.CallRouteHelper(kRouteHelperRemove, RoutePolicy{-1, "", "192.0.2.0/24"},
                            [&answered](int32_t) { answered.set_value(); });
    std::future<void> callEnded = answered.get_future();
    // The dialer answers after a while, long after the shutdown's bound and long before the
    // route call's own: a wait that sat out the route call's bound would see both end.
    std::thread answerLater([&dialer] {
        std::this_thread::sleep_for(std::chrono::seconds(8));
        dialer->Release();
    });

    EXPECT_FALSE(workers.WaitForPendingCalls(1500));
    // Both still held: the wait did not sit out the route call's own bound.
    EXPECT_TRUE(dialer->Ended().isEmpty());
    EXPECT_EQ(callEnded.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    answerLater.join();
    EXPECT_TRUE(workers.WaitForPendingCalls(30000));
    EXPECT_EQ(callEnded.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}
