// LinkWatch::IsUp under the service unit's RestrictAddressFamilies=AF_UNIX AF_NETLINK: a seccomp
// filter of the same kind as systemd's refuses every other socket family, in a child process
// that has a network namespace of its own (root).
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "LinkWatch.h"

namespace {

// socket(family, ...) fails with EAFNOSUPPORT unless family is AF_UNIX or AF_NETLINK, as the
// unit's RestrictAddressFamilies has it.
bool RestrictAddressFamilies() {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Runs `body` in a child with a network namespace of its own and the filter in place; the
// child's exit status: 0 when every expectation held, 77 when it could not be set up.
int InSandbox(bool (*body)()) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNET) != 0 || !RestrictAddressFamilies()) {
            ::_exit(77);
        }
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

}  // namespace

TEST(LinkWatchSandbox, IsUpAnswersWithOnlyUnixAndNetlinkSockets) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the filter is written for x86-64";
#endif
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for a network namespace";
    }
    const int status = InSandbox([] {
        // The filter is in place: an Internet socket is refused.
        if (::socket(AF_INET, SOCK_DGRAM, 0) >= 0 || errno != EAFNOSUPPORT) {
            return false;
        }
        // A fresh namespace's loopback link (index 1) is down.
        const unsigned lo = 1;
        if (wayhelm::LinkWatch::IsUp(lo)) {
            return false;
        }
        if (std::system("ip link set lo up") != 0 || !wayhelm::LinkWatch::IsUp(lo)) {
            return false;
        }
        // A link that does not exist is not up.
        return !wayhelm::LinkWatch::IsUp(4000000);
    });
    ASSERT_NE(77, status) << "could not enter a network namespace or install the filter";
    EXPECT_EQ(0, status);
}
