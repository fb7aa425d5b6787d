#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "RouteTable.h"

struct nlmsghdr;

namespace wayhelm {

class DefaultRouteBook;

// The main IPv4 routing table over rtnetlink, and the service's unreachable IPv6 routes. Routes it
// creates carry kServiceRouteProtocol so they can be told apart from everybody else's. One object
// is used by one thread at a time.
//
// Many changes go to the kernel in one send: each message has its own sequence number, only the
// last one asks for an acknowledgement, and the kernel's error answers (sent for every failed
// message, asked or not) are matched back by sequence number; a message without one before the
// last one's acknowledgement succeeded. The kernel handles the messages of one send in order,
// one after the other, so the outcome is that of single changes; the receive buffer is sized so
// that an answer for every message of a send fits.
class NetlinkRouteTable : public IRouteTable {
public:
    static constexpr uint8_t kRouteProtocol = kServiceRouteProtocol;
    // Most messages in one send.
    static constexpr size_t kMaxBatch = 1000;

    NetlinkRouteTable();
    ~NetlinkRouteTable() override;
    NetlinkRouteTable(const NetlinkRouteTable&) = delete;
    NetlinkRouteTable& operator=(const NetlinkRouteTable&) = delete;

    uint32_t ReadTable(std::vector<RouteRow>& rows) override;
    uint32_t ReadDefaultRoutes(std::vector<RouteRow>& rows) override;
    uint32_t CreateEntry(const RouteRow& row) override;
    uint32_t DeleteEntry(const RouteRow& row) override;
    uint32_t ListLinks(std::vector<LinkInfo>& links) override;
    void CreateEntries(std::span<const RouteRow> rows, std::span<uint32_t> results) override;
    void DeleteEntries(std::span<const RouteRow> rows, std::span<uint32_t> results) override;
    uint32_t CreateUnreachable6(const Route6& route) override;
    uint32_t DeleteRoute6(const Route6& route) override;
    uint32_t ReadRoutes6(std::vector<Route6>& routes) override;

    // Answers ReadDefaultRoutes from `book` while it is known, and fills it when the table had
    // to be listed; whoever feeds the book the kernel's route messages keeps it current. Null
    // (the default) lists the table every time.
    void FollowDefaultRoutes(DefaultRouteBook* book) { m_defaults = book; }
    // How many times the IPv4 table was listed.
    uint64_t Listings() const { return m_listings; }

    // The IPv4 route of the main table in `msg` (a route message: RTM_NEWROUTE, RTM_DELROUTE),
    // if it is one.
    static bool ParseRoute(const nlmsghdr& msg, RouteRow& row);

    // The index of the link that holds the local IPv4 address `address` (network byte order as
    // in RouteRow), or 0.
    uint32_t FindLinkByAddress(uint32_t address);

private:
    uint32_t Open();
    // Sends one request and collects the answers until the end of a dump or the
    // acknowledgement; answers 0 or a Windows error number.
    uint32_t Exchange(std::vector<char>& request, std::vector<std::vector<char>>* dump);
    // The same, handing each answer of a dump to `visit` where it lies in the receive buffer.
    using Visitor = std::function<void(const nlmsghdr&)>;
    uint32_t Exchange(std::vector<char>& request, const Visitor& visit);
    uint32_t Change(uint16_t type, uint16_t flags, const RouteRow& row, bool forDelete);
    uint32_t Change6(uint16_t type, uint16_t flags, const Route6& route);
    // Appends the change message of `row` to `out`; false when the row cannot be expressed.
    static bool AppendChange(std::vector<char>& out, uint16_t type, uint16_t flags,
                             const RouteRow& row, bool forDelete);
    void ChangeMany(uint16_t type, uint16_t flags, std::span<const RouteRow> rows,
                    std::span<uint32_t> results, bool forDelete);
    // Sends the batch in m_request (sequence numbers from `first`, message k for row
    // m_rowOfMessage[k], the last one asking for an acknowledgement) and puts each message's
    // answer into `results`.
    void SendBatch(uint32_t first, std::span<uint32_t> results);

    int m_fd = -1;
    uint32_t m_seq = 0;
    uint32_t m_portId = 0;
    size_t m_batch = kMaxBatch;
    std::vector<char> m_buffer;
    std::vector<char> m_request;
    std::vector<size_t> m_rowOfMessage;
    DefaultRouteBook* m_defaults = nullptr;
    uint64_t m_listings = 0;
};

}  // namespace wayhelm
