/*
 * Reads and changes the kernel's IPv4 routes of the main table, IPv6 unreachable routes, links and
 * addresses over one rtnetlink socket opened on first use. Every single request goes through
 * Exchange, which stamps a fresh sequence number and reads answers until a dump ends, an
 * acknowledgement or error arrives, or, with a visitor, a single non-multipart answer comes.
 * ParseRoute turns an IPv4 route message into a RouteRow and AppendChange writes one back, both
 * keeping the row's byte order through PutAddress and GetAddress. Batched changes go through
 * ChangeMany and SendBatch, which send many messages at once and match acknowledgements by
 * sequence number. ReadDefaultRoutes answers from the DefaultRouteBook while it is known and
 * refills it after a listing.
 */
#include "NetlinkRouteTable.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "DefaultRouteBook.h"
#include "HResult.h"
#include "idl/NetlinkSocket.h"

namespace wayhelm {

namespace {

// SendBatch divides this buffer into kAckSlot slots, 131072 / 2048 = 64 answers for each recvmmsg
// call; Exchange reads whole datagrams of dumps into it.
constexpr size_t kReceiveBuffer = 128 * 1024;
// Answers are read many at a time, each into a slot of this size: an acknowledgement
// without the request echoed (NETLINK_CAP_ACK) is a few dozen bytes plus the kernel's reason.
constexpr size_t kAckSlot = 2048;
// Receive-buffer space one queued acknowledgement takes, with the kernel's bookkeeping.
constexpr size_t kAckCost = 2048;
// Receive buffer asked for, so that a full batch of acknowledgements fits.
constexpr int kWantedReceiveBuffer = 4 * 1024 * 1024;
// Marks a row whose message was sent but not yet answered; none of the Windows numbers
// Win32FromErrno or this file produce equals it, so it cannot be mistaken for a result.
constexpr uint32_t kPending = 0xFFFFFFFFu;

// Our row keeps addresses with the first dotted part in the lowest-order byte; the kernel wants
// the bytes in that same order in memory.
void PutAddress(uint32_t value, unsigned char out[4]) {
    out[0] = static_cast<unsigned char>(value & 0xFFu);
    out[1] = static_cast<unsigned char>((value >> 8) & 0xFFu);
    out[2] = static_cast<unsigned char>((value >> 16) & 0xFFu);
    out[3] = static_cast<unsigned char>((value >> 24) & 0xFFu);
}

// Inverse of PutAddress: byte 0 of the kernel's address becomes the lowest-order byte of the
// value. It reads four bytes, and callers check that the attribute holds that many.
uint32_t GetAddress(const void* data) {
    const auto* b = static_cast<const unsigned char*>(data);
    return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}

// Counts the mask's leading ones in the kernel's bit order, byte 0 (the lowest-order byte of the
// value) first and each from its top bit down; it stops at the first zero, so later ones are not
// counted.
int PrefixLength(uint32_t mask) {
    int bits = 0;
    for (int i = 0; i < 4; ++i) {
        const unsigned byte = (mask >> (8 * i)) & 0xFFu;
        for (int b = 7; b >= 0; --b) {
            if ((byte >> b) & 1u) {
                ++bits;
            } else {
                return bits;
            }
        }
    }
    return bits;
}

bool IsContiguousMask(uint32_t mask) {
    const int bits = PrefixLength(mask);
    // Zero bits is handled apart because shifting a 32-bit value by 32 is undefined.
    const uint32_t host = bits == 0 ? 0u : ~0u << (32 - bits);
    uint32_t expected = 0;
    unsigned char b[4] = {static_cast<unsigned char>(host >> 24),
                          static_cast<unsigned char>(host >> 16),
                          static_cast<unsigned char>(host >> 8), static_cast<unsigned char>(host)};
    expected = GetAddress(b);
    return expected == mask;
}

// Builds the mask for a prefix length in the row's byte order, so 24 gives 0x00FFFFFF; ParseRoute
// clamps the length to 32 first.
uint32_t MaskFromLength(int bits) {
    const uint32_t host = bits == 0 ? 0u : ~0u << (32 - bits);
    unsigned char b[4] = {static_cast<unsigned char>(host >> 24),
                          static_cast<unsigned char>(host >> 16),
                          static_cast<unsigned char>(host >> 8), static_cast<unsigned char>(host)};
    return GetAddress(b);
}

// Builds a request with a header and one fixed body, zero-filled and padded to netlink alignment;
// Exchange sets the sequence number. A caller that appends attributes must set nlmsg_len again
// afterwards.
template <typename Body>
std::vector<char> NewMessage(uint16_t type, uint16_t flags, const Body& body) {
    std::vector<char> msg(NLMSG_LENGTH(sizeof(Body)), 0);
    auto* hdr = reinterpret_cast<nlmsghdr*>(msg.data());
    hdr->nlmsg_len = static_cast<uint32_t>(msg.size());
    hdr->nlmsg_type = type;
    hdr->nlmsg_flags = flags;
    std::memcpy(NLMSG_DATA(hdr), &body, sizeof(Body));
    // nlmsg_len keeps the unpadded length while the vector is padded, so attributes appended later
    // start aligned.
    msg.resize(NLMSG_ALIGN(msg.size()), 0);
    return msg;
}

}  // namespace

// The receive buffer is allocated once and reused by every request.
NetlinkRouteTable::NetlinkRouteTable() : m_buffer(kReceiveBuffer) {}

NetlinkRouteTable::~NetlinkRouteTable() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

uint32_t NetlinkRouteTable::Open() {
    // Every request calls Open, so the first one opens the socket and later ones reuse it.
    if (m_fd >= 0) {
        return 0;
    }
    sockaddr_nl local{};
    // No multicast groups: this socket only carries requests and their answers. `local` receives
    // the port id the kernel bound, which answers are matched against.
    const int fd = netlink::OpenRouteSocket(0, false, &local);
    if (fd < 0) {
        return Win32FromErrno(errno);
    }
    const int one = 1;
    // Extended acknowledgements carry the kernel's reason; harmless where unsupported.
    ::setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
    // Acknowledgements of failed requests need not echo the request.
    ::setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
    // The kernel drops acknowledgements that do not fit the receive buffer; a batch is only as
    // large as the buffer allows.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kWantedReceiveBuffer,
                     sizeof kWantedReceiveBuffer) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kWantedReceiveBuffer, sizeof kWantedReceiveBuffer);
    }
    int granted = 0;
    socklen_t grantedLen = sizeof granted;
    // A failed query leaves the batch at its minimum of one message.
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &grantedLen) != 0 || granted < 0) {
        granted = 0;
    }
    // One message per kAckCost bytes of buffer actually granted, from 1 to kMaxBatch; a granted
    // 4194304 bytes gives 2048 before the clamp. SendBatch halves it after an overrun.
    m_batch = std::clamp<size_t>(static_cast<size_t>(granted) / kAckCost, 1, kMaxBatch);
    m_fd = fd;
    // Answers not stamped with this port id are skipped by Exchange and SendBatch.
    m_portId = local.nl_pid;
    return 0;
}

// With a dump vector, each answer is copied out whole because the next read overwrites the receive
// buffer; without one, the answers are only waited for.
uint32_t NetlinkRouteTable::Exchange(std::vector<char>& request,
                                     std::vector<std::vector<char>>* dump) {
    if (dump == nullptr) {
        return Exchange(request, Visitor());
    }
    return Exchange(request, [dump](const nlmsghdr& msg) {
        const auto* begin = reinterpret_cast<const char*>(&msg);
        dump->emplace_back(begin, begin + msg.nlmsg_len);
    });
}

// Reads until the request is finished: NLMSG_DONE ends a dump with success, NLMSG_ERROR carries an
// acknowledgement (error 0) or a negative errno, and with a visitor a single answer without
// NLM_F_MULTI ends it too. Without a visitor, other answers are skipped until the acknowledgement,
// so change requests must ask for NLM_F_ACK.
uint32_t NetlinkRouteTable::Exchange(std::vector<char>& request, const Visitor& visit) {
    if (const uint32_t err = Open(); err != 0) {
        return err;
    }
    auto* hdr = reinterpret_cast<nlmsghdr*>(request.data());
    // A fresh sequence number tells this request's answers from late answers to an earlier one.
    hdr->nlmsg_seq = ++m_seq;
    hdr->nlmsg_pid = 0;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    // A send interrupted by a signal is retried; any other failure is mapped to a Windows number.
    do {
        sent = ::sendto(m_fd, request.data(), request.size(), 0,
                        reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        return Win32FromErrno(errno);
    }
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromLen = sizeof from;
        const ssize_t got = ::recvfrom(m_fd, m_buffer.data(), m_buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // A receive failure ends the request with its mapped error; answers still queued are
            // skipped later by the sequence check.
            return Win32FromErrno(errno);
        }
        if (from.nl_pid != 0) {
            continue;  // only the kernel answers us
        }
        auto remaining = static_cast<int>(got);
        for (auto* msg = reinterpret_cast<nlmsghdr*>(m_buffer.data()); NLMSG_OK(msg, remaining);
             msg = NLMSG_NEXT(msg, remaining)) {
            if (msg->nlmsg_seq != m_seq || msg->nlmsg_pid != m_portId) {
                continue;  // a late answer to an earlier request
            }
            if (msg->nlmsg_type == NLMSG_DONE) {
                return 0;
            }
            if (msg->nlmsg_type == NLMSG_ERROR) {
                // A truncated error message gives kGenFailure instead of being read past its end.
                if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
                    return win32::kGenFailure;
                }
                const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(msg));
                // The kernel gives a failure as a negative errno, so it is negated before mapping;
                // for example -ESRCH for a missing route gives kNotFound.
                return err->error == 0 ? 0 : Win32FromErrno(-err->error);
            }
            if (visit) {
                visit(*msg);
            }
            // With a visitor, a single-part answer is the whole reply; multipart answers continue
            // until NLMSG_DONE.
            if ((msg->nlmsg_flags & NLM_F_MULTI) == 0 && visit) {
                return 0;
            }
        }
    }
}

// Fills `row` from an IPv4 route message and answers whether it belongs to the main table; rows of
// other tables are filled too but answered false. Other message types, other families or a short
// message answer false and leave `row` untouched.
bool NetlinkRouteTable::ParseRoute(const nlmsghdr& header, RouteRow& row) {
    const nlmsghdr* msg = &header;
    if ((msg->nlmsg_type != RTM_NEWROUTE && msg->nlmsg_type != RTM_DELROUTE) ||
        msg->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
        return false;
    }
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(msg));
    if (rt->rtm_family != AF_INET) {
        return false;
    }
    // rtm_table has only 8 bits; an RTA_TABLE attribute, when present, carries the full table
    // number and overrides it.
    uint32_t table = rt->rtm_table;
    row = RouteRow{};
    // Lengths above 32 are clamped so the shift in MaskFromLength stays in range.
    row.mask = MaskFromLength(rt->rtm_dst_len > 32 ? 32 : rt->rtm_dst_len);
    row.policy = rt->rtm_tos;
    row.type = rt->rtm_type;
    row.protocol = rt->rtm_protocol;
    int len = static_cast<int>(RTM_PAYLOAD(msg));
    for (auto* rta = RTM_RTA(rt); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
        const size_t payload = RTA_PAYLOAD(rta);
        switch (rta->rta_type) {
            case RTA_TABLE:
                if (payload >= 4) {
                    std::memcpy(&table, RTA_DATA(rta), 4);
                }
                break;
            case RTA_DST:
                if (payload >= 4) {
                    row.destination = GetAddress(RTA_DATA(rta));
                }
                break;
            case RTA_GATEWAY:
                if (payload >= 4) {
                    row.nextHop = GetAddress(RTA_DATA(rta));
                }
                break;
            case RTA_OIF:
                if (payload >= 4) {
                    std::memcpy(&row.ifIndex, RTA_DATA(rta), 4);
                }
                break;
            case RTA_PRIORITY:
                if (payload >= 4) {
                    std::memcpy(&row.metric1, RTA_DATA(rta), 4);
                }
                break;
            case RTA_MULTIPATH: {
                // A multipath route is represented by its first next hop.
                if (payload >= sizeof(rtnexthop) && row.ifIndex == 0) {
                    const auto* nh = static_cast<const rtnexthop*>(RTA_DATA(rta));
                    row.ifIndex = static_cast<uint32_t>(nh->rtnh_ifindex);
                    // The next hop's own attributes follow its rtnexthop header, within rtnh_len.
                    int nhLen = nh->rtnh_len - static_cast<int>(sizeof(rtnexthop));
                    for (auto* a = RTNH_DATA(nh); RTA_OK(a, nhLen); a = RTA_NEXT(a, nhLen)) {
                        if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) >= 4) {
                            row.nextHop = GetAddress(RTA_DATA(a));
                        }
                    }
                }
                break;
            }
            default:
                break;
        }
    }
    return table == RT_TABLE_MAIN;
}

// Lists every IPv4 route of the main table in the kernel's order; `rows` is emptied first, so
// after a failure it holds only what arrived before it.
uint32_t NetlinkRouteTable::ReadTable(std::vector<RouteRow>& rows) {
    rows.clear();
    // Counts every full listing, of the whole table or of default routes alike.
    ++m_listings;
    rtmsg body{};
    body.rtm_family = AF_INET;
    auto request = NewMessage(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, body);
    // Each answer is read where it lies in the receive buffer.
    RouteRow row;
    // One row is reused for every answer, since ParseRoute resets it each time.
    return Exchange(request, [&rows, &row](const nlmsghdr& msg) {
        if (ParseRoute(msg, row)) {
            rows.push_back(row);
        }
    });
}

// The book answers without a listing while it is known; otherwise only routes with prefix length 0
// are parsed, and a successful listing refills the book through Reset.
uint32_t NetlinkRouteTable::ReadDefaultRoutes(std::vector<RouteRow>& rows) {
    if (m_defaults != nullptr && m_defaults->Known()) {
        rows = m_defaults->Rows();
        return 0;
    }
    rows.clear();
    ++m_listings;
    rtmsg body{};
    body.rtm_family = AF_INET;
    auto request = NewMessage(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, body);
    RouteRow row;
    const uint32_t err = Exchange(request, [&rows, &row](const nlmsghdr& msg) {
        // Every other route is passed over on its header alone.
        if (msg.nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg)) &&
            static_cast<const rtmsg*>(NLMSG_DATA(&msg))->rtm_dst_len == 0 &&
            ParseRoute(msg, row)) {
            rows.push_back(row);
        }
    });
    // A failed listing leaves the book as it was, so a partial list is never stored.
    if (err == 0 && m_defaults != nullptr) {
        m_defaults->Reset(rows);
    }
    return err;
}

// Appends one route message for `row` to `out`. It answers false and appends nothing for a mask
// that is not contiguous, or for a type of service or route type above 255, which the message's
// byte fields cannot hold.
bool NetlinkRouteTable::AppendChange(std::vector<char>& out, uint16_t type, uint16_t flags,
                                     const RouteRow& row, bool forDelete) {
    if (!IsContiguousMask(row.mask) || row.policy > 0xFFu || row.type > 0xFFu) {
        return false;
    }
    rtmsg body{};
    body.rtm_family = AF_INET;
    body.rtm_dst_len = static_cast<unsigned char>(PrefixLength(row.mask));
    body.rtm_tos = static_cast<unsigned char>(row.policy);
    body.rtm_table = RT_TABLE_MAIN;
    if (forDelete) {
        // Deletion matches the row as read: its own protocol and type; any scope.
        body.rtm_protocol = static_cast<unsigned char>(row.protocol);
        // RT_SCOPE_NOWHERE on deletion matches a route of any scope.
        body.rtm_scope = RT_SCOPE_NOWHERE;
        body.rtm_type = static_cast<unsigned char>(row.type);
    } else {
        // New routes carry the service's own protocol number; with a gateway the route has
        // universe scope, and without one it is on-link.
        body.rtm_protocol = kRouteProtocol;
        body.rtm_scope = row.nextHop != 0 ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
        // Type 0 in the row means unicast.
        body.rtm_type = row.type == 0 ? static_cast<unsigned char>(RTN_UNICAST)
                                      : static_cast<unsigned char>(row.type);
    }
    // The message's size is known before it is written: the buffer grows once a message.
    const bool hasDestination = row.mask != 0 || row.destination != 0;
    const size_t attributes = (hasDestination ? 1 : 0) + (row.nextHop != 0 ? 1 : 0) +
                              (row.ifIndex != 0 ? 1 : 0) + 1;
    constexpr size_t kAttribute = RTA_SPACE(4);
    const size_t length = NLMSG_ALIGN(NLMSG_LENGTH(sizeof body)) + attributes * kAttribute;
    const size_t start = out.size();
    // The buffer is resized once, zero-filled, so the pointer taken below stays valid while the
    // attributes are written.
    out.resize(start + length, 0);
    char* const message = out.data() + start;
    auto* hdr = reinterpret_cast<nlmsghdr*>(message);
    hdr->nlmsg_len = static_cast<uint32_t>(length);
    hdr->nlmsg_type = type;
    hdr->nlmsg_flags = flags;
    std::memcpy(NLMSG_DATA(hdr), &body, sizeof body);
    size_t offset = NLMSG_ALIGN(NLMSG_LENGTH(sizeof body));
    // Writes one four-byte attribute at `offset` and advances by its aligned space; the count
    // above must match the calls below.
    const auto attribute = [message, &offset](uint16_t attrType, const void* data) {
        auto* rta = reinterpret_cast<rtattr*>(message + offset);
        rta->rta_type = attrType;
        rta->rta_len = static_cast<uint16_t>(RTA_LENGTH(4));
        std::memcpy(RTA_DATA(rta), data, 4);
        offset += kAttribute;
    };
    unsigned char addr[4];
    if (hasDestination) {
        PutAddress(row.destination, addr);
        attribute(RTA_DST, addr);
    }
    if (row.nextHop != 0) {
        PutAddress(row.nextHop, addr);
        attribute(RTA_GATEWAY, addr);
    }
    if (row.ifIndex != 0) {
        // The link index goes in host order, as RTA_OIF takes it.
        attribute(RTA_OIF, &row.ifIndex);
    }
    attribute(RTA_PRIORITY, &row.metric1);
    return true;
}

// Sends one change alone; an invalid row gives kInvalidParameter without any request.
uint32_t NetlinkRouteTable::Change(uint16_t type, uint16_t flags, const RouteRow& row,
                                   bool forDelete) {
    std::vector<char> request;
    if (!AppendChange(request, type, flags, row, forDelete)) {
        return win32::kInvalidParameter;
    }
    return Exchange(request, Visitor());
}

// Changes `rows` in batches of up to m_batch messages, one result per row in `results`, which must
// be as long as `rows`. Rows refused by AppendChange get kInvalidParameter and no sequence number,
// so the messages of a batch carry consecutive numbers from `first`, and m_rowOfMessage maps each
// number's offset back to its row.
void NetlinkRouteTable::ChangeMany(uint16_t type, uint16_t flags, std::span<const RouteRow> rows,
                                   std::span<uint32_t> results, bool forDelete) {
    if (const uint32_t err = Open(); err != 0) {
        // A socket that cannot be opened fails every row with the same error.
        std::fill(results.begin(), results.end(), err);
        return;
    }
    // Only the last message of a send asks for an acknowledgement: the kernel answers every
    // message that fails with an error carrying its sequence number whether or not it asked,
    // so a message without an answer before the last one's succeeded.
    const auto quiet = static_cast<uint16_t>(flags & ~NLM_F_ACK);
    size_t pos = 0;
    while (pos < rows.size()) {
        // m_batch is read for each batch, so a halving in SendBatch applies to the next one.
        const size_t end = std::min(rows.size(), pos + m_batch);
        m_request.clear();
        m_rowOfMessage.clear();
        // The sequence number the first appended message will take.
        const uint32_t first = m_seq + 1;
        size_t lastStart = 0;
        for (size_t i = pos; i < end; ++i) {
            const size_t start = m_request.size();
            if (!AppendChange(m_request, type, quiet, rows[i], forDelete)) {
                results[i] = win32::kInvalidParameter;
                continue;
            }
            auto* hdr = reinterpret_cast<nlmsghdr*>(m_request.data() + start);
            hdr->nlmsg_seq = ++m_seq;
            m_rowOfMessage.push_back(i);
            // Stays kPending until an answer or the final settle replaces it.
            results[i] = kPending;
            lastStart = start;
        }
        // A batch made only of invalid rows sends nothing.
        if (!m_rowOfMessage.empty()) {
            // Example: with rows 0 to 3 and row 2 invalid, the messages carry first, first+1 and
            // first+2 for rows 0, 1 and 3, and only row 3's message asks for an acknowledgement.
            reinterpret_cast<nlmsghdr*>(m_request.data() + lastStart)->nlmsg_flags |= NLM_F_ACK;
            SendBatch(first, results);
        }
        pos = end;
    }
}

// Sends the batch in m_request as one datagram and fills the results of its rows from the error
// answers, matched by their sequence number's offset from `first`.
void NetlinkRouteTable::SendBatch(uint32_t first, std::span<uint32_t> results) {
    // Gives every row still pending the same answer; used for a failed send and for the rows left
    // over at the end.
    const auto settle = [&](uint32_t answer) {
        for (const size_t row : m_rowOfMessage) {
            if (results[row] == kPending) {
                results[row] = answer;
            }
        }
    };
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(m_fd, m_request.data(), m_request.size(), 0,
                        reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        settle(Win32FromErrno(errno));
        return;
    }
    constexpr size_t kSlots = kReceiveBuffer / kAckSlot;
    // 64 answer slots on the stack, each with its own part of the buffer and its own sender
    // address.
    mmsghdr headers[kSlots];
    iovec vectors[kSlots];
    sockaddr_nl senders[kSlots];
    const size_t lastOffset = m_rowOfMessage.size() - 1;
    bool lastAnswered = false;
    // The kernel has queued every answer (or dropped some and said so) by the time the send
    // returns; after a drop, what is queued is read without waiting.
    bool overrun = false;
    while (!lastAnswered) {
        // The headers are set up again before each call because recvmmsg writes lengths and
        // address sizes into them.
        for (size_t k = 0; k < kSlots; ++k) {
            vectors[k] = {m_buffer.data() + k * kAckSlot, kAckSlot};
            headers[k] = {};
            headers[k].msg_hdr.msg_iov = &vectors[k];
            headers[k].msg_hdr.msg_iovlen = 1;
            headers[k].msg_hdr.msg_name = &senders[k];
            headers[k].msg_hdr.msg_namelen = sizeof senders[k];
        }
        const int got =
            ::recvmmsg(m_fd, headers, kSlots, overrun ? MSG_DONTWAIT : MSG_WAITFORONE, nullptr);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The first ENOBUFS means answers were dropped: later batches are halved, down to one
            // message, and the rest is read without waiting. A second failure, or nothing left to
            // read, ends the loop.
            if (errno == ENOBUFS && !overrun) {
                overrun = true;
                m_batch = std::max<size_t>(1, m_batch / 2);
                continue;
            }
            break;
        }
        for (int k = 0; k < got; ++k) {
            if (senders[k].nl_pid != 0) {
                continue;  // only the kernel answers us
            }
            // Each slot holds one datagram of at most kAckSlot bytes.
            auto remaining = static_cast<int>(std::min<size_t>(headers[k].msg_len, kAckSlot));
            for (auto* msg = reinterpret_cast<nlmsghdr*>(vectors[k].iov_base);
                 NLMSG_OK(msg, remaining); msg = NLMSG_NEXT(msg, remaining)) {
                // Unsigned difference: a sequence number before `first` wraps to a large offset
                // and fails the bound check, like one after the batch.
                const uint32_t offset = msg->nlmsg_seq - first;
                if (msg->nlmsg_type != NLMSG_ERROR || msg->nlmsg_pid != m_portId ||
                    offset >= m_rowOfMessage.size() || msg->nlmsg_len < NLMSG_LENGTH(sizeof(int))) {
                    continue;  // a late answer to an earlier request
                }
                if (offset == lastOffset) {
                    lastAnswered = true;
                }
                uint32_t& result = results[m_rowOfMessage[offset]];
                // A row already answered keeps its first answer.
                if (result != kPending) {
                    continue;
                }
                const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(msg));
                result = err->error == 0 ? 0 : Win32FromErrno(-err->error);
            }
        }
    }
    // Every failure was answered before the last message's acknowledgement; once the kernel
    // dropped answers, a message without one may have failed, and its change stays unknown.
    settle(lastAnswered && !overrun ? 0 : win32::kGenFailure);
}

// NLM_F_EXCL makes an existing route with the same key fail with EEXIST, which maps to
// kObjectAlreadyExists.
uint32_t NetlinkRouteTable::CreateEntry(const RouteRow& row) {
    return Change(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, row, false);
}

uint32_t NetlinkRouteTable::DeleteEntry(const RouteRow& row) {
    return Change(RTM_DELROUTE, NLM_F_REQUEST | NLM_F_ACK, row, true);
}

// Same flags as CreateEntry, batched, with one result per row.
void NetlinkRouteTable::CreateEntries(std::span<const RouteRow> rows, std::span<uint32_t> results) {
    ChangeMany(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, rows, results,
               false);
}

void NetlinkRouteTable::DeleteEntries(std::span<const RouteRow> rows, std::span<uint32_t> results) {
    ChangeMany(RTM_DELROUTE, NLM_F_REQUEST | NLM_F_ACK, rows, results, true);
}

// IPv6 routes here are only unreachable routes of the service's protocol in the main table, given
// by destination, prefix length and metric.
uint32_t NetlinkRouteTable::Change6(uint16_t type, uint16_t flags, const Route6& route) {
    if (route.length > 128) {
        return win32::kInvalidParameter;
    }
    rtmsg body{};
    body.rtm_family = AF_INET6;
    body.rtm_dst_len = route.length;
    body.rtm_table = RT_TABLE_MAIN;
    body.rtm_protocol = kRouteProtocol;
    // Deletion with RT_SCOPE_NOWHERE matches a route of any scope.
    body.rtm_scope = type == RTM_DELROUTE ? RT_SCOPE_NOWHERE : RT_SCOPE_UNIVERSE;
    body.rtm_type = RTN_UNREACHABLE;
    auto request = NewMessage(type, flags, body);
    // Appends an attribute at the next aligned offset; the header's length is set only once all
    // are appended.
    const auto attribute = [&request](uint16_t attrType, const void* data, size_t len) {
        const size_t offset = NLMSG_ALIGN(request.size());
        const size_t attrLen = RTA_LENGTH(len);
        request.resize(offset + RTA_ALIGN(attrLen), 0);
        auto* rta = reinterpret_cast<rtattr*>(request.data() + offset);
        rta->rta_type = attrType;
        rta->rta_len = static_cast<uint16_t>(attrLen);
        std::memcpy(RTA_DATA(rta), data, len);
    };
    attribute(RTA_DST, route.destination.data(), route.destination.size());
    attribute(RTA_PRIORITY, &route.metric, 4);
    reinterpret_cast<nlmsghdr*>(request.data())->nlmsg_len = static_cast<uint32_t>(request.size());
    return Exchange(request, Visitor());
}

uint32_t NetlinkRouteTable::CreateUnreachable6(const Route6& route) {
    return Change6(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, route);
}

uint32_t NetlinkRouteTable::DeleteRoute6(const Route6& route) {
    return Change6(RTM_DELROUTE, NLM_F_REQUEST | NLM_F_ACK, route);
}

// Lists only the IPv6 unreachable routes of the service's own protocol in the main table. The
// answers are copied out first and parsed after the dump ends; a destination attribute shorter
// than the address is ignored.
uint32_t NetlinkRouteTable::ReadRoutes6(std::vector<Route6>& routes) {
    routes.clear();
    rtmsg body{};
    body.rtm_family = AF_INET6;
    auto request = NewMessage(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, body);
    std::vector<std::vector<char>> answers;
    if (const uint32_t err = Exchange(request, &answers); err != 0) {
        return err;
    }
    for (const auto& answer : answers) {
        const auto* msg = reinterpret_cast<const nlmsghdr*>(answer.data());
        if (msg->nlmsg_type != RTM_NEWROUTE || msg->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
            continue;
        }
        const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(msg));
        if (rt->rtm_family != AF_INET6 || rt->rtm_protocol != kRouteProtocol ||
            rt->rtm_type != RTN_UNREACHABLE) {
            continue;
        }
        uint32_t table = rt->rtm_table;
        Route6 route;
        route.length = rt->rtm_dst_len;
        int len = static_cast<int>(RTM_PAYLOAD(msg));
        for (auto* rta = RTM_RTA(rt); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
            const size_t payload = RTA_PAYLOAD(rta);
            if (rta->rta_type == RTA_TABLE && payload >= 4) {
                std::memcpy(&table, RTA_DATA(rta), 4);
            } else if (rta->rta_type == RTA_DST && payload >= route.destination.size()) {
                std::memcpy(route.destination.data(), RTA_DATA(rta), route.destination.size());
            } else if (rta->rta_type == RTA_PRIORITY && payload >= 4) {
                std::memcpy(&route.metric, RTA_DATA(rta), 4);
            }
        }
        if (table == RT_TABLE_MAIN) {
            routes.push_back(route);
        }
    }
    return 0;
}

// Lists every link with its name and alias; an absent attribute leaves that field empty.
uint32_t NetlinkRouteTable::ListLinks(std::vector<LinkInfo>& links) {
    links.clear();
    ifinfomsg body{};
    body.ifi_family = AF_UNSPEC;
    auto request = NewMessage(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, body);
    std::vector<std::vector<char>> answers;
    if (const uint32_t err = Exchange(request, &answers); err != 0) {
        return err;
    }
    for (const auto& answer : answers) {
        const auto* msg = reinterpret_cast<const nlmsghdr*>(answer.data());
        if (msg->nlmsg_type != RTM_NEWLINK || msg->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
            continue;
        }
        const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(msg));
        LinkInfo link;
        link.index = static_cast<uint32_t>(ifi->ifi_index);
        int len = static_cast<int>(IFLA_PAYLOAD(msg));
        for (auto* rta = IFLA_RTA(ifi); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
            if (rta->rta_type != IFLA_IFNAME && rta->rta_type != IFLA_IFALIAS) {
                continue;
            }
            const auto* text = static_cast<const char*>(RTA_DATA(rta));
            // strnlen bounds the text by the attribute, so a name without a terminating zero still
            // ends inside it.
            const std::string value(text, strnlen(text, RTA_PAYLOAD(rta)));
            (rta->rta_type == IFLA_IFNAME ? link.name : link.alias) = value;
        }
        links.push_back(std::move(link));
    }
    return 0;
}

// Answers the index of the first link holding `address` (in the row's byte order) as a local IPv4
// address, or 0 when none holds it or the listing fails, so 0 does not tell the two apart.
uint32_t NetlinkRouteTable::FindLinkByAddress(uint32_t address) {
    ifaddrmsg body{};
    body.ifa_family = AF_INET;
    auto request = NewMessage(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, body);
    std::vector<std::vector<char>> answers;
    if (Exchange(request, &answers) != 0) {
        return 0;
    }
    for (const auto& answer : answers) {
        const auto* msg = reinterpret_cast<const nlmsghdr*>(answer.data());
        if (msg->nlmsg_type != RTM_NEWADDR || msg->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
            continue;
        }
        const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(msg));
        int len = static_cast<int>(IFA_PAYLOAD(msg));
        for (auto* rta = IFA_RTA(ifa); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
            if (rta->rta_type == IFA_LOCAL && RTA_PAYLOAD(rta) >= 4 &&
                GetAddress(RTA_DATA(rta)) == address) {
                return ifa->ifa_index;
            }
        }
    }
    return 0;
}

}  // namespace wayhelm
