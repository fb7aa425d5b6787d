#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HResult.h"
#include "RouteTable.h"
#include "idl/WayhelmBus.h"

namespace wayhelm {

// The route helper object: adds routes through the tunnel ("whitelist") and around it through
// the physical default gateway ("blacklist"), and removes the bypass routes again. It keeps
// nothing between calls: the default routes come from the table (whose adapter may follow them
// rather than list them), a caller's routes from the ledger when it knows them, and it tells the
// ledger (if any) what it created and deleted. Calls share no data, so several may run at once
// on different objects. A long list goes to the table a batch at a time, with the host's hook
// called between batches.
//
// Events: a run of identical events of one call is written once, followed by
// "... repeated N times", so a list of a million equal failures gives two journal lines.
class RouterHelper {
public:
    // The link name (or alias) the tunnel carries; also the VPN connection's name.
    static constexpr const char* kTunnelName = wayhelm_bus::kTunnelLinkName;
    // Longest list text accepted (bytes); longer lists are refused whole. It holds
    // kMaxListEntries of the longest entry ("255.255.255.255/32") with ", " between them
    // (about 21 000 000 bytes), and stays below the system bus's largest message (32 MiB).
    static constexpr size_t kMaxListBytes = 24u * 1024u * 1024u;
    // Most entries a list may hold: a policy of 1 000 000 prefixes and the few the client adds
    // of its own; more are refused whole.
    static constexpr size_t kMaxListEntries = 1'048'576;
    // Entries handed to the table at once.
    static constexpr size_t kBatchEntries = 4096;

    // `vpnLookup` may be null: then only links named or aliased kTunnelName are found.
    RouterHelper(IRouteTable& table, IEventSink& events, IVpnLinkLookup* vpnLookup = nullptr,
                 IRouteLedger* ledger = nullptr);
    ~RouterHelper();
    RouterHelper(const RouterHelper&) = delete;
    RouterHelper& operator=(const RouterHelper&) = delete;

    // Mode 1 adds `routerToVpn` through the tunnel, -1 adds `routerToGw` around it, 0 does both
    // (tunnel first); any other mode adds nothing. A route the caller already holds, identically,
    // counts as added (so a repeated entry or a repeated call succeeds), and so does a tunnel
    // route that another program already put in place through the tunnel with the same metric
    // (it stays that program's: not the caller's, never removed by the service). E_FAIL when
    // the tunnel is not found;
    // E_INVALIDARG, adding nothing, when either list is over kMaxListBytes or kMaxListEntries.
    HRESULT AddRoute(std::string_view routerToGw, std::string_view routerToVpn, int32_t mode);

    // Deletes, for each entry, the first route of the table with its destination and mask among
    // the routes the service created (kServiceRouteProtocol) and the ledger (if any) says the
    // caller holds; nobody else's route is touched.
    // E_INVALIDARG for a list without entries or over the bounds, 0x80070002 when an entry had
    // no route of the service. A caller's bypass route that the service removed with its
    // tunnel's link counts as removed.
    HRESULT RemoveRoute(std::string_view routeToGw);

    struct TunnelResult {
        HRESULT hr = kSOk;
        uint32_t index = 0;
    };
    TunnelResult FindTunnelInterface();
    HRESULT AddTunnelRoutes(std::string_view list, uint32_t tunnelIndex);
    HRESULT AddGatewayRoutes(std::string_view list, uint32_t tunnelIndex);

    // Called between two batches of a long list (not after the last one): the host serves
    // what else waits there. It must not touch this call's caller's routes.
    void SetBetweenBatches(std::function<void()> hook) { m_betweenBatches = std::move(hook); }

    // Formats one event (cut at 255 bytes, never inside a UTF-8 sequence) and writes it.
    void ReportServiceEvent(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Ends a run of identical events: writes its "... repeated N times" line, if any.
    void FlushEvents();

    // Entries of a comma-separated list, empty ones dropped. The text ends at a NUL byte.
    static std::vector<std::string_view> SplitList(std::string_view list);
    // How many entries SplitList would give, without building them.
    static size_t CountEntries(std::string_view list);
    // The entries SplitList would give, up to `most` of them from `pos` on, into `out`
    // (replaced); `pos` moves past them. Empty `out` at the end of the list.
    static void NextEntries(std::string_view list, size_t& pos, size_t most,
                            std::vector<std::string_view>& out);
    // Destination and mask of one entry "a.b.c.d[/len]"; nullopt when the entry is refused.
    struct Prefix {
        uint32_t destination;
        uint32_t mask;
    };
    static std::optional<Prefix> ConvertCidrToIpAndMask(std::string_view entry);

    // Dotted text to an address; fields are summed with carries (300.1.1.1 is 44.2.1.1).
    static uint32_t ParseDottedAddress(std::string_view text);

    // Decimal reading as the prefix and address fields use it: leading white space and a sign
    // accepted, stops at the first non-digit, no digits give 0, saturates at 32-bit range.
    static int32_t ReadDecimal(std::string_view text);

    static uint64_t RouteKey(uint32_t destination, uint32_t mask) {
        return (static_cast<uint64_t>(destination) << 32) | mask;
    }

private:
    // Reads the table (or only its default routes) with the failure reports shared by
    // AddGatewayRoutes and RemoveRoute.
    HRESULT ReadTable(std::vector<RouteRow>& rows, bool defaultsOnly = false);
    // The prefix of one list entry; a refused entry is reported and recorded in result.
    std::optional<Prefix> ParseEntry(std::string_view entry, HRESULT& result);
    void ReportRefusedEntry(std::string_view entry, HRESULT& result);
    // False (reported) when a list is over kMaxListBytes or kMaxListEntries.
    bool WithinBounds(std::string_view list);
    // Creates `base` with each entry's destination and mask, in batches; reports and records
    // every failure in entry order, as one addition after the other would.
    // The list's entries are taken a batch at a time, never all at once.
    HRESULT AddEntries(std::string_view list, const RouteRow& base, uint32_t tunnelIndex,
                       bool throughTunnel);
    void WriteEvent(std::string text);
    void RecordFailure(HRESULT& result, HRESULT failure) { result = failure; }
    void RecordParseFailure(HRESULT& result) {
        if (!Failed(result)) {
            result = kEFail;
        }
    }

    IRouteTable& m_table;
    IEventSink& m_events;
    IVpnLinkLookup* m_vpnLookup;
    IRouteLedger* m_ledger;
    std::function<void()> m_betweenBatches;
    std::string m_lastEvent;
    bool m_haveLastEvent = false;
    size_t m_repeats = 0;
};

}  // namespace wayhelm
