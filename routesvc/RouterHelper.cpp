/*
 * Parses comma-separated IPv4 prefix lists and adds or removes the routes they name in the main
 * table, either through the tunnel link or through the best default gateway outside it. AddRoute
 * and RemoveRoute are the entry points: each checks list bounds, reads entries a batch at a time,
 * converts each with ConvertCidrToIpAndMask, and hands whole batches to IRouteTable. An optional
 * IRouteLedger records what each call created or deleted, and decides which routes a caller may
 * remove. Event messages go through WriteEvent, which collapses consecutive repeats, and every
 * return from both entry points flushes that state.
 */
#include "RouterHelper.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <new>
#include <set>
#include <tuple>

namespace wayhelm {

namespace {

// Takes a plain char, so no cast to unsigned char is needed as with the C library's isspace; the
// set is the six C-locale white-space characters.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Splits at every separator; runs of separators and separators at either end give no field.
std::vector<std::string_view> Fields(std::string_view text, char separator) {
    std::vector<std::string_view> fields;
    // Each field runs from pos to the next separator, and pos jumps past it; a span with stop ==
    // pos is dropped, so ",,a,,b," gives just "a" and "b".
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find(separator, pos);
        const size_t stop = end == std::string_view::npos ? text.size() : end;
        if (stop > pos) {
            fields.push_back(text.substr(pos, stop - pos));
        }
        pos = stop + 1;
    }
    return fields;
}

// The next non-empty field of `text` from `pos` on (runs of separators give no field); `pos`
// moves past it. Empty at the end.
std::string_view NextField(std::string_view text, char separator, size_t& pos) {
    // Callers loop until the answer is empty, which only happens at the end because empty spans
    // are skipped: with '.', "10..1" yields "10", then "1", then empty.
    while (pos < text.size()) {
        const size_t end = text.find(separator, pos);
        const size_t stop = end == std::string_view::npos ? text.size() : end;
        const size_t start = pos;
        pos = stop + 1;
        if (stop > start) {
            return text.substr(start, stop - start);
        }
    }
    pos = text.size();
    return {};
}

// The mask with `bits` leading one bits, in network byte order.
uint32_t PrefixMask(int bits) {
    const uint32_t host = bits == 0 ? 0u : ~0u << (32 - bits);
    return ((host >> 24) & 0xFFu) | ((host >> 8) & 0xFF00u) | ((host << 8) & 0xFF0000u) |
           ((host << 24) & 0xFF000000u);
}

// How many routes ahead the ledger is told what comes (its lookups miss the cache otherwise).
constexpr size_t kPrefetchAhead = 8;

constexpr uint32_t kTunnelRouteProtocol = 3;  // a static route set by network management
constexpr uint32_t kUnicastRouteType = 1;     // an ordinary route (RTN_UNICAST)

}  // namespace

// vpnLookup and ledger may be null, and every use checks. Without a ledger nothing is recorded,
// and RemoveRoute deletes any route of the service's protocol whose key matches, whoever created
// it.
RouterHelper::RouterHelper(IRouteTable& table, IEventSink& events, IVpnLinkLookup* vpnLookup,
                           IRouteLedger* ledger)
    : m_table(table), m_events(events), m_vpnLookup(vpnLookup), m_ledger(ledger) {}

// Writes a pending repeat count so it is not lost when the helper goes away.
RouterHelper::~RouterHelper() {
    FlushEvents();
}

// Identical consecutive messages are counted, not written. Example: A, A, A, B writes A, then "...
// repeated 2 times", then B.
void RouterHelper::WriteEvent(std::string text) {
    if (m_haveLastEvent && text == m_lastEvent) {
        ++m_repeats;
        return;
    }
    FlushEvents();
    m_events.Write(text);
    m_lastEvent = std::move(text);
    m_haveLastEvent = true;
}

// Clearing the remembered event means the same message after a flush is written again rather than
// counted against an earlier call.
void RouterHelper::FlushEvents() {
    if (m_repeats > 0) {
        m_events.Write("... repeated " + std::to_string(m_repeats) + " times");
    }
    m_repeats = 0;
    m_haveLastEvent = false;
    m_lastEvent.clear();
}

// Messages longer than 255 bytes are cut. vsnprintf answers the length the full text would have
// had, so n greater than what the buffer holds means the text was truncated. A formatting error (n
// < 0) writes nothing.
void RouterHelper::ReportServiceEvent(const char* format, ...) {
    char buf[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    size_t len = std::char_traits<char>::length(buf);
    if (static_cast<size_t>(n) > len) {
        // The cut may have split a UTF-8 sequence: drop its leading bytes so the event stays
        // valid text.
        size_t start = len;
        while (start > 0 && (static_cast<unsigned char>(buf[start - 1]) & 0xC0u) == 0x80u) {
            --start;
        }
        // Example: the buffer ends in E2 82, the first two bytes of a three-byte sequence. start
        // backs over 82 to stop after E2, need is 3, only 2 bytes remain, so len drops both. A
        // sequence that ends complete is kept, and an ASCII last byte is never touched.
        if (start > 0 && (static_cast<unsigned char>(buf[start - 1]) & 0x80u) != 0) {
            const auto lead = static_cast<unsigned char>(buf[start - 1]);
            const size_t need = lead >= 0xF0u ? 4 : lead >= 0xE0u ? 3 : lead >= 0xC0u ? 2 : 1;
            if (len - (start - 1) < need) {
                len = start - 1;
            }
        }
    }
    WriteEvent(std::string(buf, len));
}

// Logs the refused text, then lets RecordParseFailure update `result`.
void RouterHelper::ReportRefusedEntry(std::string_view entry, HRESULT& result) {
    ReportServiceEvent("Failed to use %s to call ConvertCidrToIpAndMask.",
                       std::string(entry).c_str());
    RecordParseFailure(result);
}

// Reports the entry when conversion fails and passes the empty answer on, so callers skip it.
std::optional<RouterHelper::Prefix> RouterHelper::ParseEntry(std::string_view entry,
                                                             HRESULT& result) {
    auto prefix = ConvertCidrToIpAndMask(entry);
    if (!prefix) {
        ReportRefusedEntry(entry, result);
    }
    return prefix;
}

// The byte size is checked first, so CountEntries never scans an oversized list. Each refusal is
// logged; both entry points then answer kEInvalidArg.
bool RouterHelper::WithinBounds(std::string_view list) {
    if (list.size() > kMaxListBytes) {
        ReportServiceEvent("Refused a route list of more than %zu bytes", kMaxListBytes);
        return false;
    }
    if (CountEntries(list) > kMaxListEntries) {
        ReportServiceEvent("Refused a route list of more than %zu entries", kMaxListEntries);
        return false;
    }
    return true;
}

// Counts maximal runs of non-comma characters before the first NUL, exactly the entries
// NextEntries yields, so Expect and the key reservation match the work. "a,,b, " counts 3: a blank
// entry counts too, and is refused later.
size_t RouterHelper::CountEntries(std::string_view list) {
    const size_t nul = list.find('\0');
    if (nul != std::string_view::npos) {
        list = list.substr(0, nul);
    }
    size_t count = 0;
    bool inEntry = false;
    for (const char c : list) {
        if (c == ',') {
            inEntry = false;
        } else if (!inEntry) {
            inEntry = true;
            ++count;
        }
    }
    return count;
}

// Appends at most `most` entries to `out` (cleared first), leaving `pos` just past the last comma
// it consumed. An empty `out` means the list is done.
void RouterHelper::NextEntries(std::string_view list, size_t& pos, size_t most,
                               std::vector<std::string_view>& out) {
    out.clear();
    // One pass over the entries taken, for the comma that ends each and the NUL that ends the
    // text: a long list is read once, not once a batch.
    while (pos < list.size() && out.size() < most) {
        size_t stop = pos;
        while (stop < list.size() && list[stop] != ',' && list[stop] != '\0') {
            ++stop;
        }
        if (stop > pos) {
            out.push_back(list.substr(pos, stop - pos));
        }
        // A NUL ends the whole list, not just the entry: `pos` goes to the end so later calls
        // yield nothing.
        if (stop < list.size() && list[stop] == '\0') {
            pos = list.size();
            break;
        }
        pos = stop + 1;
    }
    // When the last entry reaches the end of the text, `pos` is one past it; it is clamped so the
    // next call sees the end.
    if (pos > list.size()) {
        pos = list.size();
    }
}

// The same entries NextEntries yields, in one vector.
std::vector<std::string_view> RouterHelper::SplitList(std::string_view list) {
    const size_t nul = list.find('\0');
    if (nul != std::string_view::npos) {
        list = list.substr(0, nul);
    }
    return Fields(list, ',');
}

// Works like atoi: leading white space, an optional sign, then digits up to the first non-digit.
// "12abc" gives 12; no digits gives 0.
int32_t RouterHelper::ReadDecimal(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t value = 0;
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Accumulation stops once the value passes kLimit, so the 64-bit value cannot overflow
        // however many digits follow; the clamps below then saturate. "99999999999" gives
        // INT32_MAX and "-3000000000" gives INT32_MIN.
        if (value <= kLimit) {
            value = value * 10 + (text[i] - '0');
        }
    }
    if (negative) {
        value = -value;
    }
    if (value > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value < std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

uint32_t RouterHelper::ParseDottedAddress(std::string_view text) {
    uint32_t address = 0;
    unsigned position = 0;
    size_t pos = 0;
    for (auto field = NextField(text, '.', pos); !field.empty();
         field = NextField(text, '.', pos)) {
        const auto number = static_cast<uint32_t>(ReadDecimal(field));
        address += number << ((8u * position) % 32u);
        ++position;
    }
    return address;
}

std::optional<RouterHelper::Prefix> RouterHelper::ConvertCidrToIpAndMask(std::string_view entry) {
    size_t lead = 0;
    while (lead < entry.size() && IsSpace(entry[lead])) {
        ++lead;
    }
    // 255.255.255.255/32 is the longest meaningful entry (18 characters).
    if (entry.size() - lead > 18) {
        return std::nullopt;
    }
    // The entry as received, white space included, must fit 19 characters.
    if (entry.size() > 19) {
        return std::nullopt;
    }
    size_t pos = 0;
    const std::string_view address = NextField(entry, '/', pos);
    if (address.empty()) {
        return std::nullopt;
    }
    Prefix prefix{ParseDottedAddress(address), 0xFFFFFFFFu};
    if (const std::string_view length = NextField(entry, '/', pos); !length.empty()) {
        const int32_t bits = ReadDecimal(length);
        // ReadDecimal never fails, so "/x" reads as length 0; only values outside 0 to 32 are
        // refused.
        if (bits < 0 || bits > 32) {
            return std::nullopt;
        }
        prefix.mask = PrefixMask(bits);
    }
    return prefix;
}

// The first link whose name or alias is kTunnelName decides the search; if its index is 0, the VPN
// lookup is tried instead. A memory failure or not finding the link answers kSOk with index 0,
// which AddRoute turns into kEFail. A platform error answers its HRESULT.
RouterHelper::TunnelResult RouterHelper::FindTunnelInterface() {
    std::vector<LinkInfo> links;
    uint32_t err = 0;
    try {
        err = m_table.ListLinks(links);
    } catch (const std::bad_alloc&) {
        ReportServiceEvent("Failed to assign memory to call %s", "GetAdaptersInfo");
        return {kSOk, 0};
    }
    if (err != 0) {
        const HRESULT hr = HResultFromWin32(err);
        ReportServiceEvent("Failed to call GetAdaptersInfo (0x%08x): %s", static_cast<unsigned>(hr),
                           HResultText(hr).c_str());
        return {hr, 0};
    }
    for (const auto& link : links) {
        if (link.name == kTunnelName || link.alias == kTunnelName) {
            if (link.index != 0) {
                return {kSOk, link.index};
            }
            break;
        }
    }
    if (m_vpnLookup != nullptr) {
        if (const uint32_t index = m_vpnLookup->FindVpnLink(kTunnelName); index != 0) {
            return {kSOk, index};
        }
    }
    ReportServiceEvent("Can not find the %s interface", kTunnelName);
    return {kSOk, 0};
}

// Both lists are bounds-checked, whichever mode is used. Mode 1 adds only tunnel routes, -1 only
// gateway routes, and 0 both, with the second tried even when the first fails and the tunnel's
// failure reported first. Any other mode adds nothing and answers kSOk.
HRESULT RouterHelper::AddRoute(std::string_view routerToGw, std::string_view routerToVpn,
                               int32_t mode) {
    // A scope guard, so the repeat count is written on every return path.
    struct Flush {
        RouterHelper& helper;
        ~Flush() { helper.FlushEvents(); }
    } flush{*this};
    if (!WithinBounds(routerToGw) || !WithinBounds(routerToVpn)) {
        return kEInvalidArg;
    }
    const TunnelResult tunnel = FindTunnelInterface();
    if (Failed(tunnel.hr)) {
        return tunnel.hr;
    }
    if (tunnel.index == 0) {
        return kEFail;
    }
    switch (mode) {
        case 1:
            return AddTunnelRoutes(routerToVpn, tunnel.index);
        case -1:
            return AddGatewayRoutes(routerToGw, tunnel.index);
        case 0: {
            const HRESULT viaTunnel = AddTunnelRoutes(routerToVpn, tunnel.index);
            const HRESULT viaGateway = AddGatewayRoutes(routerToGw, tunnel.index);
            if (Failed(viaTunnel)) {
                return viaTunnel;
            }
            if (Failed(viaGateway)) {
                return viaGateway;
            }
            return kSOk;
        }
        default:
            return tunnel.hr;
    }
}

// The base row uses the tunnel link, metric 1 and a zero next hop. CreateEntry stamps
// kServiceRouteProtocol on the route, whatever the protocol field says. An empty list is an
// invalid argument.
HRESULT RouterHelper::AddTunnelRoutes(std::string_view list, uint32_t tunnelIndex) {
    if (tunnelIndex == 0 || CountEntries(list) == 0) {
        return kEInvalidArg;
    }
    RouteRow base;
    base.ifIndex = tunnelIndex;
    base.protocol = kTunnelRouteProtocol;
    base.metric1 = 1;
    return AddEntries(list, base, tunnelIndex, true);
}

// Works a batch of kBatchEntries entries at a time: every convertible entry of the batch becomes a
// row, all rows are created in one CreateEntries call, and the answers are then matched back to
// the entries in order. Failures accumulate through RecordFailure; a later success does not clear
// an earlier failure.
HRESULT RouterHelper::AddEntries(std::string_view list, const RouteRow& base,
                                 uint32_t tunnelIndex, bool throughTunnel) {
    HRESULT result = kSOk;
    std::vector<RouteRow> rows;
    std::vector<uint32_t> answers;
    std::vector<bool> converted;
    // Tunnel routes another program (NetworkManager, pppd) put in place, by destination, mask,
    // metric and type of service; read from the table once, when first needed.
    std::optional<std::set<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>>> placedByOthers;
    // Reads the table only on the first conflict. If that read fails, the set stays empty, so
    // every later conflict counts as a failure.
    const auto inPlaceThroughTunnel = [&](const RouteRow& row) {
        if (!placedByOthers) {
            placedByOthers.emplace();
            std::vector<RouteRow> table;
            uint32_t err = 0;
            try {
                err = m_table.ReadTable(table);
            } catch (const std::bad_alloc&) {
                err = win32::kNotEnoughMemory;
            }
            if (err == 0) {
                for (const RouteRow& r : table) {
                    if (r.ifIndex == tunnelIndex && r.protocol != kServiceRouteProtocol &&
                        (r.type == 0 || r.type == kUnicastRouteType)) {
                        placedByOthers->insert({r.destination, r.mask, r.metric1, r.policy});
                    }
                }
            }
        }
        return placedByOthers->count({row.destination, row.mask, row.metric1, row.policy}) > 0;
    };
    if (m_ledger != nullptr) {
        m_ledger->Expect(CountEntries(list));
    }
    std::vector<std::string_view> entries;
    size_t pos = 0;
    for (bool first = true;; first = false) {
        NextEntries(list, pos, kBatchEntries, entries);
        if (entries.empty()) {
            break;
        }
        // m_betweenBatches runs between batches, never before the first.
        if (!first && m_betweenBatches) {
            m_betweenBatches();
        }
        const size_t start = 0;
        const size_t end = entries.size();
        rows.clear();
        // Refused entries have no row, so these flags let the second pass advance `next` only past
        // entries that were created.
        converted.assign(end - start, false);
        for (size_t i = start; i < end; ++i) {
            if (const auto prefix = ConvertCidrToIpAndMask(entries[i])) {
                RouteRow row = base;
                row.destination = prefix->destination;
                row.mask = prefix->mask;
                rows.push_back(row);
                converted[i - start] = true;
            }
        }
        answers.assign(rows.size(), 0);
        if (!rows.empty()) {
            m_table.CreateEntries(rows, answers);
        }
        size_t next = 0;
        for (size_t i = start; i < end; ++i) {
            if (!converted[i - start]) {
                ReportRefusedEntry(entries[i], result);
                continue;
            }
            // Tells the ledger about the row kPrefetchAhead positions ahead of the one about to be
            // recorded, only while such a row exists in this batch.
            if (m_ledger != nullptr && next + kPrefetchAhead < rows.size()) {
                const RouteRow& ahead = rows[next + kPrefetchAhead];
                m_ledger->Prefetch(ahead.destination, ahead.mask);
            }
            const RouteRow& row = rows[next];
            const uint32_t err = answers[next];
            ++next;
            if (err == 0) {
                if (m_ledger != nullptr) {
                    m_ledger->Created(row, tunnelIndex);
                }
                continue;
            }
            // The caller's own route, identical (a repeated entry, or a call tried again): the
            // route it asks for is there, so it is added.
            if (err == win32::kObjectAlreadyExists && m_ledger != nullptr &&
                m_ledger->HoldsIdentically(row, tunnelIndex)) {
                continue;
            }
            // The route the caller asks for is there already, through the tunnel, put there by
            // another program: the traffic goes where it should. It stays that program's route
            // (not recorded for the caller, never removed by the service).
            if (err == win32::kObjectAlreadyExists && throughTunnel && inPlaceThroughTunnel(row)) {
                ReportServiceEvent("Route %s is already in place through the L2TP interface",
                                   std::string(entries[i]).c_str());
                continue;
            }
            // Any other answer, including an existing route the caller does not hold identically,
            // is a failure of this entry.
            const HRESULT hr = HResultFromWin32(err);
            if (throughTunnel) {
                ReportServiceEvent("Failed to add route %s to L2TP interface (0x%08x): %s",
                                   std::string(entries[i]).c_str(), static_cast<unsigned>(hr),
                                   HResultText(hr).c_str());
            } else {
                ReportServiceEvent("Failed to add route to gateway (0x%08x): %s",
                                   static_cast<unsigned>(hr), HResultText(hr).c_str());
            }
            RecordFailure(result, hr);
        }
    }
    return result;
}

HRESULT RouterHelper::ReadTable(std::vector<RouteRow>& rows, bool defaultsOnly) {
    uint32_t err = 0;
    try {
        err = defaultsOnly ? m_table.ReadDefaultRoutes(rows) : m_table.ReadTable(rows);
    } catch (const std::bad_alloc&) {
        ReportServiceEvent("Failed to assign memory to call %s.", "GetIpForwardTable");
        return kEOutOfMemory;
    }
    if (err != 0) {
        const HRESULT hr = HResultFromWin32(err);
        ReportServiceEvent("Failed to call GetIpForwardTable (0x%08x): %s",
                           static_cast<unsigned>(hr), HResultText(hr).c_str());
        return hr;
    }
    return kSOk;
}

HRESULT RouterHelper::AddGatewayRoutes(std::string_view list, uint32_t tunnelIndex) {
    // Only the default routes: what else the table holds (other callers' routes) costs nothing.
    std::vector<RouteRow> rows;
    if (const HRESULT hr = ReadTable(rows, true); hr != kSOk) {
        return hr;
    }
    // Only a default route (0.0.0.0/0) names the gateway: a 0.0.0.0/1 of lower metric is a
    // route like any other, and the service's own routes are never the physical gateway.
    const RouteRow* best = nullptr;
    // The lowest metric1 wins; on a tie the strict comparison keeps the first route in table
    // order.
    for (const auto& row : rows) {
        if (row.destination == 0 && row.mask == 0 && row.ifIndex != tunnelIndex &&
            row.protocol != kServiceRouteProtocol &&
            (best == nullptr || row.metric1 < best->metric1)) {
            best = &row;
        }
    }
    if (best == nullptr) {
        ReportServiceEvent("No default gateway found");
        return kENotImpl;
    }
    // The whole gateway row is the base, so every gateway route copies its next hop, link, metric,
    // type of service and type. Only destination and mask are replaced.
    return AddEntries(list, *best, tunnelIndex, false);
}

// Collects the unique destination and mask keys of the list, deletes one route of the caller per
// key, and answers kFileNotFound when any key had nothing to delete. Entries that fail to parse
// are reported and skipped. The route key keeps the destination in the high 32 bits and the mask
// in the low 32 bits, as the decoding below shows.
HRESULT RouterHelper::RemoveRoute(std::string_view routeToGw) {
    struct Flush {
        RouterHelper& helper;
        ~Flush() { helper.FlushEvents(); }
    } flush{*this};
    if (!WithinBounds(routeToGw)) {
        return kEInvalidArg;
    }
    if (CountEntries(routeToGw) == 0) {
        return kEInvalidArg;
    }
    HRESULT result = kSOk;
    // Each destination and mask once, in key order: 8 bytes an entry, sized once (a growing
    // array would hold its old and new room at once).
    std::vector<uint64_t> keys;
    keys.reserve(CountEntries(routeToGw));
    {
        std::vector<std::string_view> entries;
        size_t pos = 0;
        for (;;) {
            NextEntries(routeToGw, pos, kBatchEntries, entries);
            if (entries.empty()) {
                break;
            }
            for (const auto entry : entries) {
                if (const auto prefix = ParseEntry(entry, result)) {
                    keys.push_back(RouteKey(prefix->destination, prefix->mask));
                }
            }
        }
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    // Keys with no route of the caller's to delete.
    std::vector<uint64_t> missing;
    std::vector<RouteRow> doomed;
    std::vector<uint32_t> answers;
    // Deletes the current batch in one call and clears it. kNotFound counts as gone only when the
    // ledger knows every route: the route is forgotten and its key treated as missing. Other
    // errors are logged and recorded in `result`.
    const auto deleteDoomed = [&] {
        answers.assign(doomed.size(), 0);
        m_table.DeleteEntries(doomed, answers);
        for (size_t i = 0; i < doomed.size(); ++i) {
            if (m_ledger != nullptr && i + kPrefetchAhead < doomed.size()) {
                const RouteRow& ahead = doomed[i + kPrefetchAhead];
                m_ledger->Prefetch(ahead.destination, ahead.mask);
            }
            if (answers[i] == 0) {
                if (m_ledger != nullptr) {
                    m_ledger->Deleted(doomed[i]);
                }
                continue;
            }
            if (answers[i] == win32::kNotFound && m_ledger != nullptr &&
                m_ledger->KnowsRoutes()) {
                // Held but no longer in the table (gone with its link): forgotten, and missing
                // for the caller as a route never there.
                m_ledger->Deleted(doomed[i]);
                missing.push_back(RouteKey(doomed[i].destination, doomed[i].mask));
                continue;
            }
            const HRESULT hr = HResultFromWin32(answers[i]);
            ReportServiceEvent("Failed to remove route (0x%08x): %s", static_cast<unsigned>(hr),
                               HResultText(hr).c_str());
            RecordFailure(result, hr);
        }
        doomed.clear();
    };
    // FirstHeld gives the row to delete for each key from memory, in batches; prefetching looks
    // ahead only within the current batch.
    if (m_ledger != nullptr && m_ledger->KnowsRoutes()) {
        // The caller's own routes are all the service's and all in the ledger: no need to read
        // the table, whatever else it holds. A batch at a time.
        for (size_t start = 0; start < keys.size(); start += kBatchEntries) {
            if (start != 0 && m_betweenBatches) {
                m_betweenBatches();
            }
            const size_t end = std::min(keys.size(), start + kBatchEntries);
            for (size_t i = start; i < end; ++i) {
                if (i + kPrefetchAhead < end) {
                    m_ledger->Prefetch(static_cast<uint32_t>(keys[i + kPrefetchAhead] >> 32),
                                       static_cast<uint32_t>(keys[i + kPrefetchAhead]));
                }
                RouteRow row;
                if (m_ledger->FirstHeld(static_cast<uint32_t>(keys[i] >> 32),
                                        static_cast<uint32_t>(keys[i]), row)) {
                    doomed.push_back(row);
                } else {
                    missing.push_back(keys[i]);
                }
            }
            deleteDoomed();
        }
    } else {
        std::vector<RouteRow> rows;
        // A failed read answers before anything is deleted.
        if (const HRESULT hr = ReadTable(rows); hr != kSOk) {
            return hr;
        }
        // Only the service's own routes are candidates: a default, connected or static route of
        // the same destination is as good as missing. The first one of a key in the table goes.
        std::vector<bool> taken(keys.size(), false);
        // Each key takes only the first held row of the service's protocol in table order; other
        // rows of the same key, with another metric or type of service, stay.
        for (const auto& row : rows) {
            if (row.protocol != kServiceRouteProtocol ||
                (m_ledger != nullptr && !m_ledger->Holds(row))) {
                continue;
            }
            const auto it =
                std::lower_bound(keys.begin(), keys.end(), RouteKey(row.destination, row.mask));
            if (it == keys.end() || *it != RouteKey(row.destination, row.mask) ||
                taken[static_cast<size_t>(it - keys.begin())]) {
                continue;
            }
            taken[static_cast<size_t>(it - keys.begin())] = true;
            doomed.push_back(row);
        }
        for (size_t i = 0; i < keys.size(); ++i) {
            if (!taken[i]) {
                missing.push_back(keys[i]);
            }
        }
        // Deletes the collected rows in batches of kBatchEntries through the same helper.
        std::vector<RouteRow> all;
        all.swap(doomed);
        for (size_t start = 0; start < all.size(); start += kBatchEntries) {
            const size_t end = std::min(all.size(), start + kBatchEntries);
            doomed.assign(all.begin() + static_cast<std::ptrdiff_t>(start),
                          all.begin() + static_cast<std::ptrdiff_t>(end));
            deleteDoomed();
        }
    }
    // A bypass route that went with its tunnel's link was removed for the caller already.
    if (m_ledger != nullptr) {
        // TakeReleasedWithLink answers true once per route, so a second removal of a route already
        // released with its link counts as missing.
        std::erase_if(missing, [this](uint64_t key) {
            return m_ledger->TakeReleasedWithLink(static_cast<uint32_t>(key >> 32),
                                                  static_cast<uint32_t>(key));
        });
    }
    // Any missing key makes the whole answer kFileNotFound, replacing earlier recorded failures,
    // even when other keys were deleted.
    if (!missing.empty()) {
        result = HResultFromWin32(win32::kFileNotFound);
    }
    return result;
}

}  // namespace wayhelm
