// Waiting for a tunnel link to leave the kernel's table, against real links in a network
// namespace of the test's own (root): a TUN link goes with the last descriptor that holds it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "app/LinkGone.h"

namespace {

// A namespace of the process's own, so the links made here touch nothing else; false without
// the right to make one.
bool OwnNetworkNamespace() {
    static const bool made = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;
    return made;
}

// A TUN link named `name`, there while the returned descriptor is open; -1 on failure.
int OpenTun(const char* name) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class LinkGoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!OwnNetworkNamespace()) {
            GTEST_SKIP() << "needs root for a network namespace";
        }
    }
};

TEST_F(LinkGoneTest, IndexOfALinkByName) {
    EXPECT_EQ(LinkIndex(QStringLiteral("lo")), int(::if_nametoindex("lo")));
    EXPECT_GT(LinkIndex(QStringLiteral("lo")), 0);
    EXPECT_EQ(LinkIndex(QString()), 0);
    EXPECT_EQ(LinkIndex(QStringLiteral("qn-none")), 0);
}

TEST_F(LinkGoneTest, ALinkThatIsNotThereIsGone) {
    EXPECT_TRUE(WaitForLinkGone(0, 100));
    const int fd = OpenTun("qngone0");
    ASSERT_GE(fd, 0);
    const int index = LinkIndex(QStringLiteral("qngone0"));
    ::close(fd);
    ASSERT_GT(index, 0);
    EXPECT_TRUE(WaitForLinkGone(index, 100));
}

// The link leaves while the wait runs (as a PPP link does when its session has ended), or it
// stays past the bound.
TEST_F(LinkGoneTest, WaitsForTheLinkOrGivesUpAtTheBound) {
    struct Case {
        const char* name;
        bool closed;  // the link goes 300 ms into the wait
        int waitMs;
        bool gone;
    };
    const Case cases[] = {
        {"goes during the wait", true, 10000, true},
        {"stays past the bound", false, 400, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = OpenTun("qngone1");
        ASSERT_GE(fd, 0);
        const int index = LinkIndex(QStringLiteral("qngone1"));
        ASSERT_GT(index, 0);
        std::thread closer;
        if (c.closed) {
            closer = std::thread([&fd] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                ::close(fd);
                fd = -1;
            });
        }
        EXPECT_EQ(WaitForLinkGone(index, c.waitMs), c.gone);
        EXPECT_EQ(LinkIndex(QStringLiteral("qngone1")) == 0, c.gone);
        if (closer.joinable()) {
            closer.join();
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

}  // namespace
