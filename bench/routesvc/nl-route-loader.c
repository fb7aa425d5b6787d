// The least a program can do to add or remove N /32 routes: 1 000 route messages per send, each
// with its own sequence number; only the last message of a send asks for an acknowledgement
// (the kernel answers every failed message with an error carrying its sequence number, asked or
// not), and the answers are read back until the last one's and counted. With "each" every
// message asks for an acknowledgement, as the route service once did. The route service is
// measured against it.
//
// Usage: nl-route-loader add|del N GATEWAY DEVICE [batch|each]
//   routes 172.16.0.1/32, 172.16.0.2/32, ... (as whcall.py's "@N"), via GATEWAY dev DEVICE,
//   protocol 171, metric 0. Prints the seconds the load took and the processor seconds it used
//   (its own and the kernel's work for it); exit status 1 if any failed.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kBatch = 1000, kMessage = 64 };

struct request {
    struct nlmsghdr hdr;
    struct rtmsg rt;
    char attrs[kMessage - sizeof(struct nlmsghdr) - sizeof(struct rtmsg)];
};

static void attribute(struct request* req, unsigned short type, const void* data, size_t len) {
    struct rtattr* rta = (struct rtattr*)((char*)req + NLMSG_ALIGN(req->hdr.nlmsg_len));
    rta->rta_type = type;
    rta->rta_len = (unsigned short)RTA_LENGTH(len);
    memcpy(RTA_DATA(rta), data, len);
    req->hdr.nlmsg_len = NLMSG_ALIGN(req->hdr.nlmsg_len) + RTA_ALIGN(rta->rta_len);
}

int main(int argc, char** argv) {
    if ((argc != 5 && argc != 6) || (strcmp(argv[1], "add") != 0 && strcmp(argv[1], "del") != 0) ||
        (argc == 6 && strcmp(argv[5], "batch") != 0 && strcmp(argv[5], "each") != 0)) {
        fprintf(stderr, "usage: %s add|del N GATEWAY DEVICE [batch|each]\n", argv[0]);
        return 2;
    }
    const int ackEach = argc == 6 && strcmp(argv[5], "each") == 0;
    const int add = strcmp(argv[1], "add") == 0;
    const long n = strtol(argv[2], NULL, 10);
    struct in_addr gateway;
    if (inet_pton(AF_INET, argv[3], &gateway) != 1) {
        fprintf(stderr, "bad gateway\n");
        return 2;
    }
    const unsigned oif = if_nametoindex(argv[4]);
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    struct sockaddr_nl local = {.nl_family = AF_NETLINK};
    if (fd < 0 || oif == 0 || bind(fd, (struct sockaddr*)&local, sizeof local) != 0) {
        perror("netlink");
        return 2;
    }
    const int one = 1, rcvbuf = 4 << 20;
    setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
    static struct request batch[kBatch];
    static char answer[1 << 16];
    unsigned seq = 0;
    long failed = 0;
    struct timespec t0, t1, c0, c1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
    for (long start = 1; start <= n; start += kBatch) {
        const long count = n - start + 1 < kBatch ? n - start + 1 : kBatch;
        char* out = (char*)batch;
        size_t size = 0;
        for (long k = 0; k < count; ++k) {
            const long i = start + k;
            struct request* req = (struct request*)(out + size);
            memset(req, 0, sizeof *req);
            req->hdr.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
            req->hdr.nlmsg_type = add ? RTM_NEWROUTE : RTM_DELROUTE;
            req->hdr.nlmsg_flags = NLM_F_REQUEST | (add ? NLM_F_CREATE | NLM_F_EXCL : 0) |
                                   (ackEach || k == count - 1 ? NLM_F_ACK : 0);
            req->hdr.nlmsg_seq = ++seq;
            req->rt.rtm_family = AF_INET;
            req->rt.rtm_dst_len = 32;
            req->rt.rtm_table = RT_TABLE_MAIN;
            req->rt.rtm_protocol = 171;
            req->rt.rtm_scope = add ? RT_SCOPE_UNIVERSE : RT_SCOPE_NOWHERE;
            req->rt.rtm_type = add ? RTN_UNICAST : 0;
            const unsigned char dst[4] = {172, (unsigned char)(16 + (i >> 16)),
                                          (unsigned char)((i >> 8) & 255),
                                          (unsigned char)(i & 255)};
            const unsigned metric = 0;
            attribute(req, RTA_DST, dst, 4);
            attribute(req, RTA_GATEWAY, &gateway, 4);
            attribute(req, RTA_OIF, &oif, 4);
            attribute(req, RTA_PRIORITY, &metric, 4);
            size += NLMSG_ALIGN(req->hdr.nlmsg_len);
        }
        struct sockaddr_nl kernel = {.nl_family = AF_NETLINK};
        if (sendto(fd, batch, size, 0, (struct sockaddr*)&kernel, sizeof kernel) < 0) {
            perror("sendto");
            return 2;
        }
        const unsigned last = seq;
        for (int done = 0; !done;) {
            const ssize_t got = recv(fd, answer, sizeof answer, 0);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                perror("recv");
                return 2;
            }
            int len = (int)got;
            for (struct nlmsghdr* h = (struct nlmsghdr*)answer; NLMSG_OK(h, len);
                 h = NLMSG_NEXT(h, len)) {
                if (h->nlmsg_type == NLMSG_ERROR) {
                    if (((struct nlmsgerr*)NLMSG_DATA(h))->error != 0) {
                        ++failed;
                    }
                    done = done || h->nlmsg_seq == last;
                }
            }
        }
    }
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    printf("%.6f %.6f\n", (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9,
           (double)(c1.tv_sec - c0.tv_sec) + (double)(c1.tv_nsec - c0.tv_nsec) / 1e9);
    if (failed != 0) {
        fprintf(stderr, "%ld of %ld changes failed\n", failed, n);
        return 1;
    }
    return 0;
}
