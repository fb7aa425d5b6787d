// The simulated dialer and the monitor against real TUN links, run in a network namespace of
// its own (the test program is started under `unshare -rn`).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "EngineTestSupport.h"
#include "engine/MonitorThread.h"
#include "engine/VpnDialer.h"
#include "engine/linux/NetlinkInterfaceTable.h"
#include "engine/linux/SimulatedRemoteAccess.h"

namespace {

// if_nametoindex returns 0 for a name the kernel does not know in this namespace. A nonzero index
// therefore means the tunnel's link exists.
bool LinkExists() {
    return if_nametoindex(kEntryName.toUtf8().constData()) != 0;
}

int RunTool(const QString& program, const QStringList& args) {
    // QProcess::execute blocks until the tool exits and returns its exit code, or a negative value
    // if the tool cannot start or crashes.
    return QProcess::execute(program, args);
}

// Sends `count` ICMP echo requests of 64 bytes to a peer on the tunnel's network and returns how
// many replies came back (each awaited for at most 2 s).
int SendEchoRequests(int count) {
    // A raw ICMP socket needs CAP_NET_RAW, which the test's own user and network namespace
    // provides. The socket also receives the IP header of each packet.
    const int sock = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (sock < 0) {
        ADD_FAILURE() << "raw socket: " << std::strerror(errno);
        return 0;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    inet_pton(AF_INET, "10.255.0.1", &peer.sin_addr);
    int replies = 0;
    for (int i = 0; i < count; ++i) {
        // Echo request: type 8, code 0, checksum zero while summing, identifier bytes 0x51 0x4e,
        // and sequence i in the low byte. The other 56 bytes are zero.
        uint8_t packet[64] = {8, 0, 0, 0, 0x51, 0x4e, 0, uint8_t(i)};
        uint32_t sum = 0;
        // Internet checksum: add big-endian 16-bit words, fold the carries back in, store the
        // one's complement. For i = 0 the sum is 0x0800 + 0x514e = 0x594e, so bytes 2 and 3 become
        // 0xa6 0xb1.
        for (size_t j = 0; j < sizeof packet; j += 2) {
            sum += uint32_t(packet[j] << 8 | packet[j + 1]);
        }
        while (sum >> 16) {
            sum = (sum & 0xffff) + (sum >> 16);
        }
        packet[2] = uint8_t(~sum >> 8);
        packet[3] = uint8_t(~sum & 0xff);
        sendto(sock, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
        pollfd pfd{sock, POLLIN, 0};
        uint8_t reply[1500];
        // Skip our own requests if the socket sees them; wait for the matching reply.
        while (poll(&pfd, 1, 2000) > 0) {
            const ssize_t n = recv(sock, reply, sizeof reply, 0);
            // The IPv4 header length comes from the low nibble of the first byte, in 32-bit words
            // (5 gives 20 bytes). The ICMP header starts right after it.
            const size_t ihl = n > 0 ? size_t(reply[0] & 0x0f) * 4 : 0;
            // A reply counts only if it has ICMP type 0 and its sequence byte equals i. Our own
            // requests (type 8) and stale replies are skipped until poll times out.
            if (n > 0 && size_t(n) >= ihl + 8 && reply[ihl] == 0 && reply[ihl + 7] == uint8_t(i)) {
                ++replies;
                break;
            }
        }
    }
    close(sock);
    return replies;
}

class SimulatedDialerTest : public ::testing::Test {
protected:
    // Clears both simulated-dial variables so one test's script cannot shape the next test's
    // dials. Then writes the VPN entry into a fresh SimulatedRemoteAccess.
    void SetUp() override {
        qunsetenv("QUILLNET_SIMDIAL");
        qunsetenv("QUILLNET_SIMDIAL_SCRIPT");
        ras = std::make_shared<SimulatedRemoteAccess>();
        WriteVpnEntry(*ras, RoutePolicy{}, FixedHostSuffix("a", "b"), kEntryName, "192.0.2.1",
                      "user", "pw", "psk");
    }
    void TearDown() override {
        // Every test ends by hanging up whatever `handle` holds, and the link must be gone
        // afterwards.
        HangUpConnection(*ras, handle);
        EXPECT_FALSE(LinkExists()) << "the link outlived its connection";
    }

    // Fills `handle` and returns 0 on success or a RAS-style error code.
    int Dial() { return ras->Dial(kEntryName, "user", "pw", handle); }

    std::shared_ptr<SimulatedRemoteAccess> ras;
    ConnectionHandle handle;
};

TEST_F(SimulatedDialerTest, DialBringsTheLinkUpAndHangUpRemovesIt) {
    ASSERT_EQ(Dial(), 0);
    ASSERT_FALSE(handle.Empty());
    EXPECT_TRUE(LinkExists());
    uint32_t state = 0;
    EXPECT_EQ(ras->GetConnectStatus(handle.Get(), &state), 0);
    EXPECT_EQ(state, kRasConnected);

    // Keeps the raw value so that, after hang-up, the old connection can still be asked for by
    // value; it then reads as an invalid handle.
    const uint64_t old = handle.Get();
    HangUpConnection(*ras, handle);
    EXPECT_FALSE(LinkExists());
    EXPECT_EQ(ras->GetConnectStatus(old, &state), RasError::kInvalidHandle);
}

TEST_F(SimulatedDialerTest, DeletedLinkReadsAsDisconnected) {
    ASSERT_EQ(Dial(), 0);
    // Deleting the link behind the dialer's back is not an error for the status query. It still
    // returns 0 but reports the connection as disconnected.
    ASSERT_EQ(RunTool("ip", {"link", "del", kEntryName}), 0);
    uint32_t state = 0;
    EXPECT_EQ(ras->GetConnectStatus(handle.Get(), &state), 0);
    EXPECT_EQ(state, kRasDisconnected);
}

TEST_F(SimulatedDialerTest, ScriptedAttemptsFollowTheirLines) {
    QTemporaryFile script;
    ASSERT_TRUE(script.open());
    // Each Dial takes the next line. The first dial fails with 619 and creates no link. The second
    // fails with 691 after a delay. The third connects and is dropped at once.
    script.write("fail=619\nfail=691 delay=20\ndrop=0\n");
    script.flush();
    qputenv("QUILLNET_SIMDIAL_SCRIPT", script.fileName().toUtf8());

    EXPECT_EQ(Dial(), 619);
    EXPECT_FALSE(LinkExists());
    EXPECT_EQ(Dial(), 691);
    ASSERT_EQ(Dial(), 0);  // the last line: up, then dropped at once
    uint32_t state = 0;
    EXPECT_EQ(ras->GetConnectStatus(handle.Get(), &state), 0);
    EXPECT_EQ(state, kRasDisconnected);
    EXPECT_FALSE(LinkExists());
}

TEST_F(SimulatedDialerTest, MalformedScriptFailsTheDial) {
    LogCapture log;
    // An unparsable setting makes Dial fail with kVpnFailed and logs the setting as quoted.
    qputenv("QUILLNET_SIMDIAL", "fail=soon");
    EXPECT_EQ(Dial(), RasError::kVpnFailed);
    EXPECT_TRUE(log.Contains("Simulated dial: bad setting \"fail=soon\""));
}

TEST_F(SimulatedDialerTest, HangUpEndsADialInProgress) {
    // The long delay keeps Dial blocked on its thread. This thread spins until Dial has published
    // a handle, hangs up through it, and the blocked dial returns kUserDisconnected.
    qputenv("QUILLNET_SIMDIAL", "delay=600000");
    int rc = -1;
    std::thread dial([&] { rc = Dial(); });
    while (handle.Empty()) {
        std::this_thread::yield();
    }
    HangUpConnection(*ras, handle);
    dial.join();
    EXPECT_EQ(rc, RasError::kUserDisconnected);
    EXPECT_FALSE(LinkExists());
}

TEST_F(SimulatedDialerTest, SecondDialWhileConnectedIsRefused) {
    ASSERT_EQ(Dial(), 0);
    ConnectionHandle second;
    // While one connection is up, a second dial is refused. Hanging up that second handle leaves
    // the first connection's link in place.
    EXPECT_EQ(ras->Dial(kEntryName, "user", "pw", second), RasError::kAlreadyDialing);
    HangUpConnection(*ras, second);
    EXPECT_TRUE(LinkExists());
}

TEST_F(SimulatedDialerTest, EntryWithoutGatewayDoesNotResolve) {
    // Rewrites the entry with an empty gateway, so the dial fails before any link is made.
    WriteVpnEntry(*ras, RoutePolicy{}, "", kEntryName, "", "user", "pw", "psk");
    EXPECT_EQ(Dial(), RasError::kServerNotResolved);
}

// Traffic through the link shows in the monitor's readings: ping a peer on the tunnel's network
// (the simulated gateway answers) and watch both counters grow.
TEST_F(SimulatedDialerTest, MonitorReadsTheLinkCountersWhileTrafficFlows) {
    ASSERT_EQ(Dial(), 0);
    // The monitor reads the connection from `attempt` and keeps running while `monitorRun` is set.
    // Clearing that flag later ends the thread.
    auto attempt = std::make_shared<Attempt>();
    attempt->connection.Set(handle.Get());
    std::mutex mutex;
    QStringList readings;
    int losses = 0;
    // The callback runs on the monitor thread, hence the mutex. Readings are collected; any other
    // kind counts as a loss. The last field, 50, is the polling period handed to the monitor.
    MonitorConfig config{ras,
                         std::make_shared<NetlinkInterfaceTable>(),
                         attempt,
                         kEntryName,
                         [&](int kind, const QString& reading, int) {
                             std::lock_guard lock(mutex);
                             kind == kMonitorReading ? readings.append(reading) : void(++losses);
                         },
                         50};
    WorkerHandle monitor = StartMonitorThread(config);
    ASSERT_TRUE(monitor.Valid());

    EXPECT_EQ(SendEchoRequests(5), 5) << "the simulated gateway answers through the link";
    const auto count = [&] {
        std::lock_guard lock(mutex);
        return readings.size();
    };
    // Waits for two readings beyond those taken so far. This makes the last reading sample the
    // counters after all five replies.
    const qsizetype before = count();
    while (count() < before + 2) {
        std::this_thread::yield();
    }
    attempt->monitorRun = false;
    ASSERT_TRUE(monitor.Wait(1500));

    std::lock_guard lock(mutex);
    EXPECT_EQ(losses, 0);
    // A reading holds two comma-separated byte counts: sent first, received second.
    const QStringList last = readings.last().split(',');
    ASSERT_EQ(last.size(), 2);
    // 84 bytes per packet: the 64-byte ICMP message plus a 20-byte IPv4 header.
    EXPECT_GE(last[0].toLongLong(), 5 * 84) << "five echo requests sent";
    EXPECT_GE(last[1].toLongLong(), 5 * 84) << "five echo replies received";
}

// The tunnel's link asked for alone, by its index, in this namespace: the same link as in the
// whole table, its counters current; a link that is gone is ENODEV.
TEST_F(SimulatedDialerTest, OneLinkIsReadByItsIndex) {
    ASSERT_EQ(Dial(), 0);
    const int index = int(if_nametoindex(kEntryName.toUtf8().constData()));
    ASSERT_GT(index, 0);
    NetlinkInterfaceTable table;
    QList<InterfaceRow> rows;
    // Reads the whole table first. Its counters are the baseline that ReadLink's values must
    // exceed after the pings.
    ASSERT_EQ(table.Read(&rows), 0);
    const auto it = std::find_if(rows.begin(), rows.end(),
                                 [](const InterfaceRow& r) { return r.name == kEntryName; });
    ASSERT_NE(it, rows.end());
    EXPECT_EQ(it->index, index);

    EXPECT_EQ(SendEchoRequests(3), 3);
    InterfaceRow row;
    ASSERT_EQ(table.ReadLink(index, &row), 0);
    EXPECT_EQ(row.name, kEntryName);
    EXPECT_EQ(row.index, index);
    EXPECT_GE(row.outOctets, it->outOctets + 3 * 84) << "three echo requests since the table";
    EXPECT_GE(row.inOctets, it->inOctets + 3 * 84) << "three echo replies since the table";

    InterfaceRow loopback;
    // ReadLink is not limited to the tunnel: any index in the namespace, here loopback's, is read
    // with its name.
    ASSERT_EQ(table.ReadLink(int(if_nametoindex("lo")), &loopback), 0);
    EXPECT_EQ(loopback.name, QStringLiteral("lo"));

    ASSERT_EQ(RunTool("ip", {"link", "del", kEntryName}), 0);
    // Once the link is deleted, reading its index returns ENODEV rather than a stale row.
    EXPECT_EQ(table.ReadLink(index, &row), ENODEV);
}

TEST_F(SimulatedDialerTest, MonitorReportsTheLossOfADeletedLinkOnce) {
    ASSERT_EQ(Dial(), 0);
    auto attempt = std::make_shared<Attempt>();
    attempt->connection.Set(handle.Get());
    std::atomic<int> losses{0};
    std::atomic<int> readings{0};
    LogCapture log;
    MonitorConfig config{ras,
                         std::make_shared<NetlinkInterfaceTable>(),
                         attempt,
                         kEntryName,
                         [&](int kind, const QString&, int code) {
                             // Every reading and the single loss carry code 0.
                             EXPECT_EQ(code, 0);
                             (kind == kMonitorReading ? readings : losses)++;
                         },
                         20};
    WorkerHandle monitor = StartMonitorThread(config);
    while (readings.load() < 1) {
        std::this_thread::yield();
    }
    ASSERT_EQ(RunTool("ip", {"link", "del", kEntryName}), 0);
    // The thread ends by itself after the loss, without `monitorRun` being cleared. The loss must
    // be reported exactly once, with a log line saying the connection is disconnected.
    ASSERT_TRUE(monitor.Wait(5000));
    EXPECT_EQ(losses.load(), 1);
    EXPECT_TRUE(log.Contains("Check status: disconnected"));
}

}  // namespace
