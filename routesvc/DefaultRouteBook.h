#pragma once

#include <vector>

#include "RouteTable.h"

struct nlmsghdr;

namespace wayhelm {

// The IPv4 default routes (0.0.0.0/0) of the main table, in the kernel's order, kept up to date
// from the kernel's route messages so that a call needing the default gateway does not list
// the whole table. The kernel removes routes without a message when their link goes down or is
// deleted and when a local address they use goes: the book is then forgotten and read again
// (whole) when next needed, and so after messages were lost.
class DefaultRouteBook {
public:
    bool Known() const { return m_known; }
    const std::vector<RouteRow>& Rows() const { return m_rows; }

    // The default routes as the kernel listed them, in its order.
    void Reset(std::vector<RouteRow> rows);
    // Read the table again before the book is used next.
    void Forget();

    // A route message of the kernel's IPv4 route group (RTM_NEWROUTE or RTM_DELROUTE, with the
    // kernel's flags): the book follows additions, appends, replacements and deletions of
    // default routes of the main table the way the kernel orders them. A message about a route
    // the book already has in that state changes nothing, so one that crossed a listing does no
    // harm.
    void Apply(const nlmsghdr& msg);

private:
    std::vector<RouteRow> m_rows;
    bool m_known = false;
};

}  // namespace wayhelm
