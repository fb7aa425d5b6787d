#!/bin/bash
# The scenarios of the tunnel test, run inside the guest (see guest-stack.sh for the set-up):
# quillnet-cli connect (Dialer=networkmanager) dials the real L2TP/IPsec server through the real
# NetworkManager; each scenario prints its checks ("ok   - ..." / "FAIL - ...") and figures
# ("figure: ..."); the scenario "window" does the same with the quillnet window (guest-window.sh).
# The guest is one CPU of a busy machine at times: waits are bounds against hanging, never
# measurements.
set -u
LIB="$QN_SRC/tests/integration/lib"
PY=/usr/bin/python3
OUT=/mnt/out
# shellcheck source=../lib/private-system-bus.sh
source "$LIB/private-system-bus.sh"
# shellcheck source=../lib/connect-env.sh
source "$LIB/connect-env.sh"
# shellcheck source=../lib/checks.sh
source "$LIB/checks.sh"
# shellcheck source=guest-stack.sh
source "$QN_SRC/tests/integration/tunnel/guest-stack.sh"
# shellcheck source=guest-window.sh
source "$QN_SRC/tests/integration/tunnel/guest-window.sh"
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY no_proxy

# holds FILE TEXT: a line of FILE contains TEXT. Built-ins only, and line by line: bash reads a
# regular file in blocks only for newline-delimited reads (else a system call per byte, a CPU
# hog in this kernel that starves the tunnel's own processes).
holds() {
    local line
    [ -r "$1" ] || return 1
    while IFS= read -r line || [ -n "$line" ]; do
        [[ "$line" == *"$2"* ]] && return 0
    done <"$1"
    return 1
}
# await DESCRIPTION SECONDS COMMAND...: like wait_until, polling once a second. The loop itself
# forks nothing: a fork copies the shell's memory in this kernel, which costs the tunnel's own
# processes their CPU while a dial runs against NetworkManager's fixed time for it.
await() {
    local what="$1" start=$EPOCHREALTIME
    local deadline=$((${EPOCHREALTIME/./} + $2 * 1000000))
    shift 2
    while :; do
        if "$@"; then
            echo "ok   - $what ($(elapsed "$start") s)"
            return 0
        fi
        if [ "${EPOCHREALTIME/./}" -ge "$deadline" ]; then
            echo "FAIL - $what (not within $(elapsed "$start" 0)s)"
            failures=$((failures + 1))
            return 1
        fi
        nap 1
    done
}
# elapsed START [DIGITS]: seconds since START (an EPOCHREALTIME), 1 decimal by default.
elapsed() {
    local now=${EPOCHREALTIME/./} then=${1/./} digits=${2:-1}
    local us=$((now - then))
    if [ "$digits" = 0 ]; then
        echo $((us / 1000000))
    else
        printf '%d.%d' $((us / 1000000)) $(((us % 1000000) / 100000))
    fi
}
figure() {
    echo "figure: $*"
    echo "$*" >>"$OUT/figures"
}

# --- the client's commands --------------------------------------------------------------------
cli_env() {
    in_cli env QUILLNET_DEPLOYMENT="$DEPLOYMENT" XDG_CONFIG_HOME="$CLI_DIR/config" \
        XDG_DATA_HOME="$CLI_DIR/data" XDG_RUNTIME_DIR="$CLI_DIR/runtime" HOME="$CLI_DIR" \
        DBUS_SESSION_BUS_ADDRESS= "$@"
}
CLI_PID=""
# start_connect OUT: quillnet-cli connect --json in the background (CLI_PID).
start_connect() {
    echo demo1234 | cli_env "$QN_CLI" connect --customer-id=1001 --user demo --password-stdin \
        --json --accept-privacy-policy >"$1" 2>"$1.err" &
    CLI_PID=$!
}
# cli_process: the quillnet-cli process of the connect started last. It is a child of the job's
# shell, which ignores SIGINT as every background job of a script does: a Ctrl-C goes to it.
cli_process() {
    local p stat fields
    for p in /proc/[0-9]*; do
        IFS= read -r stat <"$p/stat" 2>/dev/null || continue
        read -ra fields <<<"${stat##*) }"
        if [ "${fields[1]}" = "$CLI_PID" ]; then
            echo "${p#/proc/}"
            return
        fi
    done
}
status_json() { cli_env "$QN_CLI" status --json; }
# json_get JSON EXPRESSION: a Python expression over the object `o`.
json_get() { printf '%s' "$1" | "$PY" -c "import json,sys; o=json.loads(sys.stdin.read()); print($2)"; }
client_log() { cat "$CLI_DIR/data/quillnet/log" 2>/dev/null; }

# --- what the client's machine holds ----------------------------------------------------------
ppp_links() { in_cli ip -o link show type ppp 2>/dev/null | awk -F': ' '{print $2}' | cut -d@ -f1; }
ppp_link() { ppp_links | head -1; }
our_routes() { in_cli ip -4 route show proto 171; }
xfrm_states() { in_cli ip xfrm state; }
vpn_active() { nmcli -t -f TYPE,STATE connection show --active 2>/dev/null | grep '^vpn'; }
# Nothing of a tunnel left: no ppp link, no route of the route service, no SA, no active VPN.
nothing_left() {
    [ -z "$(ppp_links)$(our_routes)$(xfrm_states)$(vpn_active)" ]
}
leftovers() {
    echo "ppp links: $(ppp_links | tr '\n' ' ')"
    echo "our routes: $(our_routes | tr '\n' ';')"
    echo "SAs: $(xfrm_states | grep -c '^src')"
    echo "active VPN: $(vpn_active)"
}
# cpu_seconds PID: user and system time of a process so far (clock ticks of 1/100 s).
cpu_seconds() {
    local stat fields
    IFS= read -r stat <"/proc/$1/stat" || return
    read -ra fields <<<"${stat##*) }"
    local ticks=$((fields[11] + fields[12]))
    printf '%d.%02d' $((ticks / 100)) $((ticks % 100))
}
connected() { holds "$1" '"routes":"installed"'; }
link_counter() { in_cli cat "/sys/class/net/$1/statistics/$2" 2>/dev/null || echo 0; }

# --- scenarios --------------------------------------------------------------------------------
# The nmcli scenario always runs first: it also warms the stack up.
# Scenarios that run only when QN_SCENARIOS names them.
OPTIONAL_SCENARIOS=" proposalesp "
wanted() {
    [ "$1" = nmcli ] && return 0
    if [ -z "${QN_SCENARIOS:-}" ]; then
        [[ "$OPTIONAL_SCENARIOS" != *" $1 "* ]]
    else
        [[ "$1" == $QN_SCENARIOS ]]
    fi
}
run_scenario() {
    local name="$1" start=$EPOCHREALTIME before=$failures
    wanted "$name" || return 0
    echo "=== scenario $name"
    "scenario_$name"
    local verdict=passed
    [ "$failures" -ne "$before" ] && verdict=FAILED
    [ -e "$OUT/skip" ] && verdict=SKIPPED
    echo "=== scenario $name: $verdict in $(elapsed "$start") s"
    echo "$name $verdict $(elapsed "$start")" >>"$OUT/scenarios"
}

# The same L2TP/IPsec connection brought up by nmcli alone: the first IPsec connection after
# boot is slow, so this also warms the stack up, and its time is the floor a dial can reach.
scenario_nmcli() {
    nmcli connection add type vpn con-name nmcli-l2tp vpn-type l2tp \
        vpn.data "gateway=192.168.91.1, user=t-ipsec, ipsec-enabled=yes, refuse-pap=yes, password-flags=0, ipsec-psk-flags=0" \
        vpn.secrets "password=t-ipsec-pass, ipsec-psk=t-psk" ipv4.never-default yes \
        ipv6.method ignore >/dev/null
    check "nmcli: the connection is added" 0 $?
    # Round 1 warms the stack up; round 2 is the reference, tried once more (as the product's
    # dial is after NetworkManager's time-out) before the machine is taken for too busy.
    local round start took timeouts reference=""
    for round in 1 2 3; do
        [ "$round" = 3 ] && [ "$reference" != timeout ] && break
        timeouts=$(count_timeouts)
        start=$EPOCHREALTIME
        in_cli nmcli --wait 60 connection up nmcli-l2tp >"$CLI_DIR/nmcli-up-$round.out" 2>&1
        local rc=$?
        took=$(elapsed "$start")
        figure "nmcli connection up, round $round: rc $rc in $took s"
        if [ "$round" != 1 ]; then
            if [ "$rc" = 0 ]; then
                reference=up
            elif [ "$(count_timeouts)" -gt "$timeouts" ]; then
                reference=timeout
                echo "nmcli, round $round: NetworkManager's time-out after $took s: $(head -1 "$CLI_DIR/nmcli-up-$round.out")"
            else
                reference=failed
            fi
        fi
        if [ "$rc" = 0 ]; then
            local link
            link=$(ppp_link)
            check "nmcli: a ppp link carries the tunnel" yes "$([ -n "$link" ] && echo yes)"
        fi
        in_cli nmcli --wait 30 connection down nmcli-l2tp >/dev/null 2>&1
        await "nmcli: nothing left after down" 30 nothing_left || leftovers
    done
    nmcli connection delete nmcli-l2tp >/dev/null 2>&1
    # A reference dial that failed otherwise is a broken stack: a failure.
    check "nmcli: the reference dial comes up or runs out of NetworkManager's time" yes \
        "$([ "$reference" = up ] || [ "$reference" = timeout ] && echo yes)"
    if [ "$reference" = timeout ]; then
        # Not the product's failure: the stack itself cannot dial within its budget on this
        # machine now, and the product's scenarios would only measure the load.
        echo "the stack's own reference dial (nmcli connection up) ran out of NetworkManager's" \
            "10 s for the L2TP plugin's Connect call twice: the machine is too busy now" \
            "(host load before the boot: ${QN_HOST_LOAD:-unknown})" >"$OUT/skip"
    fi
}
# NetworkManager's lines for a VPN's Connect call that ran out of its time.
count_timeouts() {
    local n=0 line
    while IFS= read -r line; do
        [[ "$line" == *"failed to connect: 'Timeout was reached'"* ]] && n=$((n + 1))
    done <"$CLI_DIR/nm.log"
    echo "$n"
}

# Whitelist mode: connected, traffic to a whitelisted address through the ppp link (and only
# there), status true while traffic flows, `disconnect` leaves nothing behind.
scenario_whitelist() {
    orchsim_run whitelist "$(session_json 1 '["10.20.0.0/16"]')" || return
    local start=$EPOCHREALTIME
    start_connect "$CLI_DIR/wl"
    await "whitelist: connected with its routes" 120 connected "$CLI_DIR/wl" || {
        cat "$CLI_DIR/wl" "$CLI_DIR/wl.err"
        echo "CPU time of quillnet-cli: $(cpu_seconds "$CLI_PID") s"
        ps -eo pid,comm,time,nlwp --sort=-time | head -15
        return
    }
    figure "quillnet-cli connect (whitelist) to routes installed: $(elapsed "$start") s"
    figure "CPU time of quillnet-cli connect until then: $(cpu_seconds "$CLI_PID") s"
    local link
    link=$(ppp_link)
    check "whitelist: a ppp link carries the tunnel" yes "$([ -n "$link" ] && echo yes)"
    check_contains "whitelist: the whitelisted net goes through it" "dev $link" \
        "$(in_cli ip route get 10.20.0.1)"
    check_contains "whitelist: another address stays outside" "dev qnv0" \
        "$(in_cli ip route get 198.18.77.1)"
    local tx rx
    tx=$(link_counter "$link" tx_packets)
    rx=$(link_counter "$link" rx_packets)
    in_cli ping -c 3 -i 0.3 -W 3 10.20.0.1 >/dev/null
    check "whitelist: ping a whitelisted address" 0 $?
    check "whitelist: the pings went out through $link" yes \
        "$([ "$(link_counter "$link" tx_packets)" -ge $((tx + 3)) ] && echo yes)"
    check "whitelist: the answers came in through $link" yes \
        "$([ "$(link_counter "$link" rx_packets)" -ge $((rx + 3)) ] && echo yes)"
    in_cli ping -c 1 -W 2 198.18.77.1 >/dev/null
    check "whitelist: an address outside the list is not reached through the tunnel" 1 $?
    # The link's MTU: a ping that fills it with fragmenting forbidden, and one that must be
    # fragmented on its way through the tunnel.
    local mtu
    mtu=$(in_cli cat "/sys/class/net/$link/mtu")
    figure "MTU of $link: $mtu"
    in_cli ping -c 2 -i 0.3 -W 3 -M do -s $((mtu - 28)) 10.20.0.1 >/dev/null
    check "whitelist: a ping that fills the link's MTU goes through unfragmented" 0 $?
    in_cli ping -c 2 -i 0.3 -W 3 -M dont -s 4000 10.20.0.1 >/dev/null
    check "whitelist: a 4000-byte ping goes through in fragments" 0 $?

    # Traffic for a few seconds, so the rates of the status are those of a moving link.
    in_cli ping -q -i 0.05 -s 1200 -w 6 10.20.0.1 >/dev/null &
    local pinger=$!
    nap 4
    local status
    status=$(status_json)
    check "whitelist: status --json answers" 0 $?
    wait "$pinger"
    echo "status: $status"
    check "whitelist: status state" connected "$(json_get "$status" 'o["state"]')"
    check "whitelist: status gateway" 192.168.91.1 "$(json_get "$status" 'o["gateway"]')"
    check "whitelist: status link" "$link" "$(json_get "$status" 'o["link"]')"
    check "whitelist: status routes" installed "$(json_get "$status" 'o["routes"]')"
    check "whitelist: status routes through the tunnel" \
        "['10.20.0.0/16', '203.0.113.10/32', '203.0.113.11/32']" \
        "$(json_get "$status" 'o["routesThroughTunnel"]')"
    check "whitelist: the rates move" True \
        "$(json_get "$status" 'float(o["send"]["rate"]) > 0 and float(o["receive"]["rate"]) > 0')"
    check_contains "whitelist: our routes are in the table" "10.20.0.0/16 dev $link" "$(our_routes)"
    figure "DNS while connected (whitelist): $(dns_paths)"
    bulk_transfer "$link"

    start=$EPOCHREALTIME
    local out
    out=$(cli_env "$QN_CLI" disconnect)
    local rc=$?
    # Looked at first: the tunnel is really down when disconnect returns.
    local links
    links=$(ppp_links)
    check "whitelist: disconnect exit 0" 0 "$rc"
    check "whitelist: disconnect says so" "Disconnected." "$out"
    check "whitelist: no ppp link when disconnect returns" "" "$links"
    figure "disconnect returned after $(elapsed "$start") s"
    wait "$CLI_PID"
    check "whitelist: connect ends with exit 0" 0 $?
    await "whitelist: nothing left after disconnect" 30 nothing_left || leftovers
    figure "nothing left $(elapsed "$start") s after disconnect was called"
    await "whitelist: the resolver has its servers of before again" 30 dns_as_before
    check "whitelist: connect printed no error" "" "$(grep -v 'Warning: no Secret Service' "$CLI_DIR/wl.err")"
}

# Full-tunnel mode: any address goes through the tunnel; Ctrl-C hangs up cleanly.
scenario_fulltunnel() {
    orchsim_run full "$(session_json 1 '[]')" || return
    local start=$EPOCHREALTIME
    start_connect "$CLI_DIR/full"
    await "full tunnel: connected with its routes" 120 connected "$CLI_DIR/full" || {
        cat "$CLI_DIR/full" "$CLI_DIR/full.err"
        return
    }
    figure "quillnet-cli connect (full tunnel) to routes installed: $(elapsed "$start") s"
    local link tx
    link=$(ppp_link)
    check_contains "full tunnel: the default route goes through the tunnel" "dev $link" \
        "$(in_cli ip route get 198.18.77.1)"
    tx=$(link_counter "$link" tx_packets)
    in_cli ping -c 3 -i 0.3 -W 3 198.18.77.1 >/dev/null
    check "full tunnel: ping any address" 0 $?
    check "full tunnel: the pings went through $link" yes \
        "$([ "$(link_counter "$link" tx_packets)" -ge $((tx + 3)) ] && echo yes)"
    local status
    status=$(status_json)
    check "full tunnel: status state" connected "$(json_get "$status" 'o["state"]')"
    check "full tunnel: status link" "$link" "$(json_get "$status" 'o["link"]')"
    check "full tunnel: status routes" installed "$(json_get "$status" 'o["routes"]')"
    check "full tunnel: IPv6 blocked" yes "$(ipv6_blocked && echo yes)"
    figure "DNS while connected (full tunnel): $(dns_paths)"
    check "full tunnel: no DNS server is reached around the tunnel" "" "$(dns_outside "$link")"

    server_drops "$CLI_DIR/full"

    start=$EPOCHREALTIME
    local cli
    cli=$(cli_process)
    check "full tunnel: quillnet-cli is found" yes "$([ -n "$cli" ] && echo yes)"
    kill -INT "$cli"
    wait "$CLI_PID"
    local rc=$?
    check "full tunnel: Ctrl-C ends connect with exit 0" 0 "$rc"
    figure "connect ended $(elapsed "$start") s after Ctrl-C"
    await "full tunnel: nothing left after Ctrl-C" 30 nothing_left || leftovers
    figure "nothing left $(elapsed "$start") s after Ctrl-C"
}

# The server drops the connected tunnel (its pppd killed, xl2tpd stopped): the client notices
# from NetworkManager's signals, takes its routes away, tries again further apart while the
# server stays away, and is back with its routes and IPv6 block once xl2tpd runs again. OUTPUT:
# the running connect's --json lines.
server_drops() {
    local output="$1" from dropped back
    from=$(line_count "$output")
    dropped=$EPOCHREALTIME
    server_stop_xl2tpd
    server_kill_pppd
    await "server drop: the client notices the loss" 60 \
        holds_after "$output" "$from" '"state":"connecting"' || return
    figure "server drop: the client's state left connected $(event_after "$output" "$dropped" state '"state":"idle"') s after the server's pppd was killed"
    await "server drop: the ppp link is gone" 30 no_ppp_link
    await "server drop: the routes of the lost tunnel are gone" 30 no_routes_of_ours
    figure "server drop: IPv6 while the tunnel is away: $(ipv6_blocked && echo blocked || echo not blocked)"
    # Server down until the client has failed a try and waits to try again (the back-off).
    await "server drop: a try fails and the client waits before the next" 150 \
        holds_after "$output" "$from" '"state":"reconnecting"'
    figure "server drop: first wait before a new try $(event_after "$output" "$dropped" state '"state":"reconnecting"') s after the drop; notices: $(notices_after "$output" "$from")"
    from=$(line_count "$output")
    back=$EPOCHREALTIME
    server_start_xl2tpd
    await "server drop: connected again with its routes once the server is back" 240 \
        holds_after "$output" "$from" '"routes":"installed"' || return
    figure "server drop: routes installed again $(event_after "$output" "$back" routes '"routes":"installed"') s after xl2tpd was started again"
    local link
    link=$(ppp_link)
    check_contains "server drop: the default route goes through the new tunnel" "dev $link" \
        "$(in_cli ip route get 198.18.77.1)"
    in_cli ping -c 2 -i 0.3 -W 3 198.18.77.1 >/dev/null
    check "server drop: traffic flows again" 0 $?
    check "server drop: IPv6 blocked again" yes "$(ipv6_blocked && echo yes)"
    figure "server drop: tries made: $(count_after "$output" 0 '"state":"connecting"') connecting states in all"
}
# 20 MiB over TCP from behind the server through the tunnel, paced to about 2 MiB/s so the rate
# holds still for several monitor cycles: it arrives whole, and the client's counters and rates
# are set beside the link's own at a few moments of the transfer (figures: the client reads the
# counters once per monitor cycle of 2 s and smooths its rates).
bulk_transfer() {
    local link="$1" size=$((20 * 1024 * 1024))
    ip netns exec qnfar "$PY" -c '
import socket, sys, time
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("10.20.0.1", 5001))
server.listen(1)
conn, _ = server.accept()
block = bytes(65536)
for _ in range(int(sys.argv[1]) // len(block)):
    conn.sendall(block)
    time.sleep(0.03)
conn.close()' "$size" &
    local sender=$!
    nap 1
    local rx0 start=$EPOCHREALTIME
    rx0=$(link_counter "$link" rx_bytes)
    in_cli "$PY" -c '
import socket
s = socket.create_connection(("10.20.0.1", 5001), timeout=60)
n = 0
while True:
    data = s.recv(65536)
    if not data:
        break
    n += len(data)
print(n)' >"$CLI_DIR/bulk.out" 2>&1 &
    local receiver=$! status rx
    # While it runs: the client's status and the link's counter side by side, once a second;
    # set against each other afterwards (no Python while the transfer runs).
    : >"$CLI_DIR/bulk.moments"
    while kill -0 "$receiver" 2>/dev/null; do
        status=$(status_json)
        rx=$(link_counter "$link" rx_bytes)
        printf '%s %s %s\n' "$EPOCHREALTIME" "$rx" "$status" >>"$CLI_DIR/bulk.moments"
        nap 1
    done
    wait "$receiver"
    wait "$sender"
    local got
    read -r got <"$CLI_DIR/bulk.out"
    check "bulk transfer: 20 MiB arrived through the tunnel" "$size" "$got"
    rx=$(link_counter "$link" rx_bytes)
    check "bulk transfer: it came in through $link" yes "$([ $((rx - rx0)) -ge "$size" ] && echo yes)"
    figure "bulk transfer: 20 MiB in $(elapsed "$start") s"
    "$PY" - "$CLI_DIR/bulk.moments" "$rx0" "$link" <<'PY' >"$CLI_DIR/bulk.figures"
import json, sys
rx0, prev = int(sys.argv[2]), None
for n, line in enumerate(open(sys.argv[1])):
    try:
        when, rx, status = line.split(" ", 2)
        when, rx, o = float(when), int(rx), json.loads(status)
    except ValueError:
        print("moment %d: no status" % (n + 1))
        continue
    shown = o["receiveBitsPerSecond"]
    link_rate = (rx - prev[1]) * 8 / (when - prev[0]) if prev else 0
    print("moment %d: %s received %d bytes (%.1f Mbit/s since the moment before); the client"
          " counted %d bytes, %d behind the link (%.2f s at its shown rate), and shows %s %s"
          % (n + 1, sys.argv[3], rx - rx0, link_rate / 1e6, o["bytesReceived"] - rx0,
             rx - o["bytesReceived"], (rx - o["bytesReceived"]) / max(1, shown / 8),
             o["receive"]["rate"], o["receive"]["unit"]))
    prev = (when, rx)
PY
    while IFS= read -r line; do
        figure "bulk transfer, $line"
    done <"$CLI_DIR/bulk.figures"
}
# The resolver's servers (NetworkManager writes the file) and the link a query to each takes.
dns_servers() {
    local line servers=""
    while IFS= read -r line; do
        [[ "$line" == nameserver\ * ]] && servers+="${line#nameserver } "
    done </etc/resolv.conf
    echo "${servers% }"
}
dns_paths() {
    local server out=""
    for server in $(dns_servers); do
        out+="$server via $(in_cli ip route get "$server" | grep -o 'dev [^ ]*'); "
    done
    echo "${out%; }"
}
# The resolver's servers a query reaches through another link than LINK.
dns_outside() {
    local server outside=""
    for server in $(dns_servers); do
        [[ "$(in_cli ip route get "$server")" == *"dev $1 "* ]] || outside+="$server "
    done
    echo "${outside% }"
}
dns_as_before() { [ "$(dns_servers)" = "$DNS_BEFORE" ]; }
ipv6_blocked() { in_cli ip -6 route show type unreachable 2>/dev/null | grep -q '^unreachable ::/1'; }
no_ppp_link() { [ -z "$(ppp_links)" ]; }
no_routes_of_ours() { [ -z "$(our_routes)" ]; }
line_count() {
    local n=0 line
    [ -r "$1" ] || { echo 0; return; }
    while IFS= read -r line; do n=$((n + 1)); done <"$1"
    echo "$n"
}
# holds_after FILE N TEXT: a line after the first N of FILE contains TEXT.
holds_after() { [ "$(count_after "$1" "$2" "$3")" -gt 0 ]; }
count_after() {
    [ -r "$1" ] || { echo 0; return; }
    local n=0 found=0 line
    while IFS= read -r line || [ -n "$line" ]; do
        n=$((n + 1))
        [ "$n" -gt "$2" ] && [[ "$line" == *"$3"* ]] && found=$((found + 1))
    done <"$1"
    echo "$found"
}
# event_after FILE EPOCH EVENT TEXT: seconds from EPOCH to the first --json line of FILE of that
# event, holding TEXT, stamped at or after EPOCH ("?" when none).
event_after() {
    "$PY" - "$@" <<'PY'
import datetime, json, sys
path, after, event, text = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
for line in open(path, encoding="utf-8", errors="replace"):
    try:
        o = json.loads(line)
        t = datetime.datetime.fromisoformat(o["time"].replace("Z", "+00:00")).timestamp()
    except (ValueError, KeyError, TypeError):
        continue
    if t >= after and o.get("event") == event and text in line:
        print("%.1f" % (t - after))
        break
else:
    print("?")
PY
}
notices_after() {
    "$PY" - "$@" <<'PY'
import json, sys
seen = []
for n, line in enumerate(open(sys.argv[1], encoding="utf-8", errors="replace")):
    if n < int(sys.argv[2]):
        continue
    try:
        o = json.loads(line)
    except ValueError:
        continue
    if o.get("event") == "notice" and o.get("text") not in seen:
        seen.append(o.get("text"))
print(" | ".join(seen) or "none")
PY
}

# A real refusal: NAME, the session's PSK and PPP password; the server keeps its own. What the
# user sees (the notice, the exit status) and when, and nothing of the attempt left behind.
refusal() {
    local name="$1" psk="$2" password="$3"
    orchsim_run "$name" "$(session_json 1 '["10.20.0.0/16"]' "$psk" "$password")" || return
    local log="$CLI_DIR/data/quillnet/log" from
    from=$(line_count "$log")
    local start=$EPOCHREALTIME
    start_connect "$CLI_DIR/$name"
    await "$name: connect ends" 240 connect_ended
    wait "$CLI_PID"
    REFUSAL_RC=$?
    REFUSAL_TEXT=$(grep -v 'Warning: no Secret Service' "$CLI_DIR/$name.err" | tail -1)
    figure "$name: connect ended after $(elapsed "$start") s with exit status $REFUSAL_RC: $REFUSAL_TEXT"
    figure "$name: NetworkManager's outcomes: $(tail -n +"$((from + 1))" "$log" | grep -o 'NetworkManager: VPN state [0-9]*, reason [0-9]*\|ran out of time' | tr '\n' ';'); dials: $(count_after "$log" "$from" 'Connect using L2TP')"
    await "$name: nothing left" 60 nothing_left || leftovers
    check "$name: never connected" 0 "$(count_after "$CLI_DIR/$name" 0 '"state":"connected"')"
}
connect_ended() { ! kill -0 "$CLI_PID" 2>/dev/null; }

# A wrong pre-shared key: the server cannot read the client's IKE main mode and does not
# answer it; NetworkManager's time for the plugin's Connect call runs out, twice (the dial is
# tried once more), and the notice says the server did not complete the IPsec negotiation.
scenario_wrongpsk() {
    refusal wrongpsk t-wrong-psk t-ipsec-pass
    check "wrongpsk: the tunnel could not be made (exit 7)" 7 "$REFUSAL_RC"
    check_contains "wrongpsk: the notice says IPsec got no answer in time" \
        "2007 Server may be unreachable!: $IPSEC_NO_ANSWER" "$REFUSAL_TEXT"
}

# A wrong PPP password: the server's pppd refuses CHAP. NetworkManager's L2TP plugin reports it
# as a plain failure to connect after its Connect call (IPsec up): the notice says the server
# ended the session before the tunnel was up, most often for the user name or password.
scenario_wrongpassword() {
    refusal wrongpassword t-psk t-wrong-pass
    check "wrongpassword: the tunnel could not be made (exit 7)" 7 "$REFUSAL_RC"
    check_contains "wrongpassword: the notice names the PPP session ended, CHAP the likely cause" \
        "2025 The VPN server ended the session before the tunnel was up: IPsec was up, but the L2TP/PPP session ended" \
        "$REFUSAL_TEXT"
}

# proposal_refused NAME NOTICE: IPsec proposals the server does not accept. proposal-ike: its IKE
# (main mode) proposals share nothing with the L2TP plugin's; proposal-esp: its ESP (quick mode)
# proposals. NOTICE: the start of the notice the user is to see. What the client's strongSwan
# said is printed beside it.
proposal_refused() {
    local name="$1" notice="$2" from
    server_stop_charon
    if [ "$name" = proposal-ike ]; then
        server_write_config t-psk aes192-sha512-modp4096
    else
        server_write_config t-psk \
            aes256-sha1-modp2048,aes256-sha1-modp1024,aes128-sha1-modp2048,aes128-sha1-modp1024 \
            aes192-sha512
    fi
    server_start_charon || return
    from=$(line_count "$CLI_DIR/nm.log")
    refusal "$name" t-psk t-ipsec-pass
    figure "$name: the client's IKE said: $(tail -n +"$((from + 1))" "$CLI_DIR/nm.log" | grep -E 'error notify|NO_PROPOSAL|no proposal|establishing connection|giving up|retransmit|unacceptable|Could not establish' | sort -u | head -8 | tr '\n' ';')"
    check "$name: the tunnel could not be made (exit 7)" 7 "$REFUSAL_RC"
    check_contains "$name: the notice" "$notice" "$REFUSAL_TEXT"
    server_stop_charon
    server_write_config t-psk \
        aes256-sha1-modp2048,aes256-sha1-modp1024,aes128-sha1-modp2048,aes128-sha1-modp1024,3des-sha1-modp1024
    server_start_charon
}
# The server finds none of the client's IKE proposals acceptable in main mode: its refusal
# (NO_PROPOSAL_CHOSEN, unauthenticated) does not end the client's strongSwan's attempt, which
# goes on until NetworkManager's time for the plugin's Connect call runs out.
scenario_proposalike() {
    proposal_refused proposal-ike "2007 Server may be unreachable!: $IPSEC_NO_ANSWER"
}
# The server refuses the client's ESP proposals in quick mode, with IKE up: the client's
# strongSwan logs the refusal and still retransmits until NetworkManager's time runs out, as
# for IKE. Runs only when QN_SCENARIOS names it (about 60 s, the same outcome).
scenario_proposalesp() {
    proposal_refused proposal-esp "2007 Server may be unreachable!: $IPSEC_NO_ANSWER"
}

# A server that does not answer: its charon stopped (nothing listens on UDP 500/4500). Then,
# with the server back at once, a good dial: the end of the refused attempt (the plugin gives
# its IPsec up 16 s, longer than NetworkManager waits for it) never ends the next one.
scenario_silent() {
    server_stop_charon
    refusal silent t-psk t-ipsec-pass
    check "silent: the tunnel could not be made (exit 7)" 7 "$REFUSAL_RC"
    check_contains "silent: the notice says IPsec got no answer in time" \
        "2007 Server may be unreachable!: $IPSEC_NO_ANSWER" "$REFUSAL_TEXT"
    server_start_charon || return
    orchsim_run after-silent "$(session_json 1 '["10.20.0.0/16"]')" || return
    local start=$EPOCHREALTIME
    start_connect "$CLI_DIR/after-silent"
    await "silent: the next dial, at once, connects" 120 connected "$CLI_DIR/after-silent" || {
        cat "$CLI_DIR/after-silent" "$CLI_DIR/after-silent.err"
        return
    }
    figure "silent: the next dial connected after $(elapsed "$start") s"
    cli_env "$QN_CLI" disconnect >/dev/null
    wait "$CLI_PID"
    check "silent: the next dial's connect ends with exit 0" 0 $?
    await "silent: nothing left after the next dial" 30 nothing_left || leftovers
}
IPSEC_NO_ANSWER="IPsec: the server did not complete the negotiation within NetworkManager's 10 s"

# Blacklist mode: the blacklisted net goes around the tunnel and the tunnel is not the default
# route (the entry takes it only for a full tunnel); what the resolver uses while connected, and
# its servers of before after the hang-up.
scenario_blacklist() {
    orchsim_run blacklist "$(session_json -1 '[]')" || return
    local start=$EPOCHREALTIME
    start_connect "$CLI_DIR/bl"
    await "blacklist: connected with its routes" 120 connected "$CLI_DIR/bl" || {
        cat "$CLI_DIR/bl" "$CLI_DIR/bl.err"
        return
    }
    figure "quillnet-cli connect (blacklist) to routes installed: $(elapsed "$start") s"
    local link status
    link=$(ppp_link)
    check "blacklist: a ppp link carries the tunnel" yes "$([ -n "$link" ] && echo yes)"
    check_contains "blacklist: the blacklisted net goes around the tunnel" "dev qnv0" \
        "$(in_cli ip route get 198.18.5.1)"
    check_contains "blacklist: the tunnel is not the default route" "dev qnv0" \
        "$(in_cli ip route get 198.18.77.1)"
    status=$(status_json)
    check "blacklist: status state" connected "$(json_get "$status" 'o["state"]')"
    check "blacklist: status link" "$link" "$(json_get "$status" 'o["link"]')"
    check "blacklist: status routes" installed "$(json_get "$status" 'o["routes"]')"
    local servers
    servers=$(dns_servers)
    figure "DNS while connected (blacklist): $(dns_paths)"
    check_contains "blacklist: the resolver has the tunnel's DNS server" 10.20.0.53 "$servers"
    check_contains "blacklist: the resolver keeps the LAN's DNS server" 192.168.91.53 "$servers"
    check "blacklist: no IPv6 block (not a full tunnel)" no "$(ipv6_blocked && echo yes || echo no)"
    start=$EPOCHREALTIME
    cli_env "$QN_CLI" disconnect >/dev/null
    check "blacklist: disconnect exit 0" 0 $?
    wait "$CLI_PID"
    check "blacklist: connect ends with exit 0" 0 $?
    await "blacklist: nothing left after disconnect" 30 nothing_left || leftovers
    await "blacklist: the resolver has its servers of before again" 30 dns_as_before
    figure "blacklist: servers of before back $(elapsed "$start") s after disconnect was called"
}

# --- the run ----------------------------------------------------------------------------------
cleanup() {
    [ -n "$CLI_PID" ] && kill "$CLI_PID" 2>/dev/null
    [ -n "$ORCHSIM_PID" ] && kill "$ORCHSIM_PID" 2>/dev/null
    [ -n "$NM_PID" ] && kill "$NM_PID" 2>/dev/null
    server_stop_xl2tpd
    server_stop_charon
    # Logs for the host (read when a check failed and for the figures).
    mkdir -p "$OUT/logs"
    cp "$CLI_DIR/nm.log" "$SRV/charon.log" "$SRV/xl2tpd.log" "$SRV/pppd.log" "$OUT/logs/" 2>/dev/null
    cp "$CLI_DIR/data/quillnet/log" "$OUT/logs/client.log" 2>/dev/null
    cp "$PSB_LOG" "$OUT/logs/bus.log" 2>/dev/null
}
trap cleanup EXIT

boot_done=$EPOCHREALTIME
net_start || exit 1
server_start || exit 1
client_start || exit 1
figure "stack up in $(elapsed "$boot_done") s"
DNS_BEFORE=$(dns_servers)
figure "DNS before any tunnel: $DNS_BEFORE"

for name in nmcli whitelist fulltunnel window blacklist wrongpassword wrongpsk proposalike proposalesp silent; do
    run_scenario "$name"
    [ -e "$OUT/skip" ] && exit 77
done

# NetworkManager's own account of each dial: the phases and the plugin's Connect budget used.
"$PY" "$QN_SRC/tests/integration/tunnel/nm-phases.py" "$CLI_DIR/nm.log" >"$CLI_DIR/dials"
while IFS= read -r line; do
    figure "dial: $line"
done <"$CLI_DIR/dials"

echo "failures: $failures"
[ "$failures" -eq 0 ]
