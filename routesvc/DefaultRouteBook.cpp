#include "DefaultRouteBook.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <algorithm>

#include "NetlinkRouteTable.h"

namespace wayhelm {

namespace {

// The kernel tells two default routes of one table apart by all of these.
bool SameRoute(const RouteRow& a, const RouteRow& b) {
    return a.policy == b.policy && a.metric1 == b.metric1 && a.nextHop == b.nextHop &&
           a.ifIndex == b.ifIndex && a.type == b.type && a.protocol == b.protocol;
}

}  // namespace

void DefaultRouteBook::Reset(std::vector<RouteRow> rows) {
    m_rows = std::move(rows);
    m_known = true;
}

void DefaultRouteBook::Forget() {
    m_rows.clear();
    m_known = false;
}

void DefaultRouteBook::Apply(const nlmsghdr& msg) {
    if (!m_known) {
        return;  // read whole when next needed
    }
    RouteRow row;
    if (!NetlinkRouteTable::ParseRoute(msg, row) || row.destination != 0 || row.mask != 0) {
        return;
    }
    const auto same = std::find_if(m_rows.begin(), m_rows.end(),
                                   [&row](const RouteRow& r) { return SameRoute(r, row); });
    if (msg.nlmsg_type == RTM_DELROUTE) {
        if (same != m_rows.end()) {
            m_rows.erase(same);
        }
        return;
    }
    if (same != m_rows.end()) {
        return;
    }
    // A replacement takes the place of the first route of the same type of service and metric.
    if ((msg.nlmsg_flags & NLM_F_REPLACE) != 0) {
        const auto first = std::find_if(m_rows.begin(), m_rows.end(), [&row](const RouteRow& r) {
            return r.policy == row.policy && r.metric1 == row.metric1;
        });
        if (first != m_rows.end()) {
            *first = row;
            return;
        }
    }
    // The kernel keeps one destination's routes by type of service (highest first), then by
    // metric; a new route goes before those of its type of service and metric, an appended one
    // after them.
    const bool append = (msg.nlmsg_flags & NLM_F_APPEND) != 0;
    const auto at = std::find_if(m_rows.begin(), m_rows.end(), [&](const RouteRow& r) {
        return r.policy < row.policy ||
               (r.policy == row.policy && (append ? r.metric1 > row.metric1
                                                  : r.metric1 >= row.metric1));
    });
    m_rows.insert(at, row);
}

}  // namespace wayhelm
