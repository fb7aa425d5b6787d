# shellcheck shell=bash
# The quillnet window inside the guest, sourced by guest-scenarios.sh (after guest-stack.sh): the
# real window on an Xvfb of the guest, signed in by typing, connected through the real tunnel,
# Stop and Connect pressed with the mouse, looked at through quillnet-cli status (which talks to
# the running window), the kernel's links and routes, and in pictures.
#
# The guest has one CPU and NetworkManager gives the L2TP plugin's Connect call 10 s, so what
# runs beside a dial is kept small: Xvfb keeps its screen in a file (-fbdir), and a picture is a
# copy of that file (an X window dump) with the window's rectangle beside it; the host turns
# them into PNG files after the run. The window's status comes from one `status --follow`
# process, read with shell built-ins.
#
# Functions:
#   scenario_window   the window at 100 % and at 200 % (QT_SCALE_FACTOR=2)

# shellcheck source=../lib/session-bus.sh
source "$LIB/session-bus.sh"

WIN_DIR=/tmp/qnwin
WIN_DISPLAY=""
WIN_BUS=""
WIN_SHOTS="$WIN_DIR/shots"
WIN_PIDS=()
WIN_HOME="$WIN_DIR/home"
WINDOW_PID=""
FOLLOW_PID=""

# Xvfb and a session bus of the window's own (nothing on it is activated: no keyring, no
# notification service joins in), both in the client's namespace. Started through `ip netns
# exec` directly, not a shell function, so that $! is the program's own process.
window_display_start() {
    mkdir -p "$WIN_DIR/fb" "$WIN_SHOTS" "$WIN_DIR/bus"
    # Big enough for the window at 200 % (1200x752).
    ip netns exec qncli Xvfb -screen 0 1280x800x24 -fbdir "$WIN_DIR/fb" -nolisten tcp \
        -displayfd 3 3>"$WIN_DIR/display" >"$WIN_DIR/xvfb.log" 2>&1 &
    WIN_PIDS+=($!)
    await "window: Xvfb is up in the guest" 60 test -s "$WIN_DIR/display" || {
        cat "$WIN_DIR/xvfb.log"
        return 1
    }
    read -r WIN_DISPLAY <"$WIN_DIR/display"
    session_bus_config "$WIN_DIR/session.conf" "$WIN_DIR/bus"
    ip netns exec qncli dbus-daemon --config-file="$WIN_DIR/session.conf" --nofork \
        --print-address=3 3>"$WIN_DIR/bus-address" >"$WIN_DIR/bus.log" 2>&1 &
    WIN_PIDS+=($!)
    await "window: its session bus is up" 30 test -s "$WIN_DIR/bus-address" || return 1
    read -r WIN_BUS <"$WIN_DIR/bus-address"
}

window_display_stop() {
    local i
    for ((i = ${#WIN_PIDS[@]} - 1; i >= 0; i--)); do
        kill "${WIN_PIDS[$i]}" 2>/dev/null
        wait "${WIN_PIDS[$i]}" 2>/dev/null
    done
    WIN_PIDS=()
}

# window_env SCALE: WIN_ENV, the command prefix that runs a program in the client's namespace
# as the window's user (a home of its own under WIN_HOME, so a first start asks for the consent
# and every field), at that scale.
WIN_ENV=()
window_env() {
    WIN_ENV=(ip netns exec qncli env -i PATH="$PATH" LANG=C.UTF-8 HOME="$WIN_HOME"
        XDG_CONFIG_HOME="$WIN_HOME/config" XDG_DATA_HOME="$WIN_HOME/data"
        XDG_RUNTIME_DIR="$WIN_HOME/runtime" DISPLAY=":$WIN_DISPLAY" QT_QPA_PLATFORM=xcb
        QT_SCALE_FACTOR="$1" DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SYSTEM_BUS_ADDRESS"
        DBUS_SESSION_BUS_ADDRESS="$WIN_BUS" QUILLNET_DEPLOYMENT="$DEPLOYMENT")
}
# xdotool from the guest's own namespace: one process start (a third of a second here), where
# the client's namespace would cost two more; the X connection falls back to Xvfb's socket file.
xdo() { DISPLAY=":$WIN_DISPLAY" xdotool "$@"; }
# A visible window of that title other than NOT_ID (the sign-in dialog and the main window are
# both titled "QuillNET"); set in FOUND.
FOUND=""
window_titled() {
    FOUND=$(xdo search --onlyvisible --name "^$1\$" 2>/dev/null | grep -vx "${2:-none}" | head -1)
    [ -n "$FOUND" ]
}
# The rectangle of window $1 on the screen, as ImageMagick's crop takes it (WxH+X+Y).
window_rect() {
    local key value x="" y="" width="" height=""
    while IFS='=' read -r key value; do
        case "$key" in
            X) x=$value ;;
            Y) y=$value ;;
            WIDTH) width=$value ;;
            HEIGHT) height=$value ;;
        esac
    done <<<"$(xdo getwindowgeometry --shell "$1")"  # the guest has no /dev/fd for a <(...)
    echo "${width}x${height}+${x}+${y}"
}
# window_shot NAME [RECT]: the screen now (a copy of Xvfb's screen file) and the rectangle to
# cut from it (later with window_crop when no RECT is known yet: looking it up costs the dial).
window_shot() {
    cp "$WIN_DIR/fb/Xvfb_screen0" "$WIN_SHOTS/$1.xwd"
    [ -z "${2:-}" ] || echo "$2" >"$WIN_SHOTS/$1.crop"
}
# window_crop RECT: the rectangle of every picture that has none yet.
window_crop() {
    local shot
    for shot in "$WIN_SHOTS"/*.xwd; do
        [ -e "${shot%.xwd}.crop" ] || echo "$1" >"${shot%.xwd}.crop"
    done
}
# Clicks at X,Y of window W, given at 100 % and scaled by SCALE (a whole number).
window_click() {
    xdo mousemove --window "$1" $(($2 * $4)) $(($3 * $4)) click 1
}
# The Connect / Stop button of the Home page, at 100 % from the window's top-left corner.
CONNECT_BUTTON=(516 177)

# follow_holds TEXT [AFTER]: a status line after the first AFTER lines holds TEXT.
follow_holds() { holds_after "$WIN_DIR/follow" "${2:-0}" "$1"; }
window_status() { "${WIN_ENV[@]}" "$QN_CLI" status --json; }
window_gone() { ! kill -0 "$WINDOW_PID" 2>/dev/null; }

# window_round SCALE: one start of the window at that scale, from a first start (consent, every
# field typed) to its end. At 100 % the window also connects again on Connect and is hung up by
# quillnet-cli disconnect.
window_round() {
    local scale="$1" tag="$(($1 * 100))"
    WIN_HOME="$WIN_DIR/home-$tag"
    window_env "$scale"
    mkdir -p "$WIN_HOME/runtime"
    chmod 0700 "$WIN_HOME/runtime"
    : >"$WIN_DIR/follow"
    local start=$EPOCHREALTIME
    "${WIN_ENV[@]}" "$QN_WINDOW" >"$WIN_DIR/quillnet-$tag.out" 2>&1 &
    WINDOW_PID=$!

    # A first start asks for the privacy consent over the sign-in dialog; Accept has the focus.
    await "window $tag %: the privacy consent is asked" 90 \
        window_titled "QuillNET Privacy Policy" || return 1
    figure "window $tag %: quillnet started to the consent shown: $(elapsed "$start") s"
    # Mapped is not yet painted: a moment for the first paint before the picture.
    nap 1
    window_shot "$tag-consent" "$(window_rect "$FOUND")"
    xdo windowfocus --sync "$FOUND" key Return
    await "window $tag %: the sign-in dialog is there" 30 window_titled QuillNET || return 1
    local login="$FOUND"
    # The password field has the focus: back to the customer ID, then every field typed (a
    # `type` takes the rest of its command line as text, so one call each).
    xdo windowfocus --sync "$login" key shift+Tab shift+Tab
    xdo type --delay 40 1001
    xdo key Tab type --delay 40 demo
    xdo key Tab type --delay 40 demo1234
    window_shot "$tag-signin" "$(window_rect "$login")"
    # The follower reports every change of the window's connection from here on.
    "${WIN_ENV[@]}" "$QN_CLI" status --follow --json >"$WIN_DIR/follow" 2>"$WIN_DIR/follow.err" &
    FOLLOW_PID=$!
    local entered=$EPOCHREALTIME cpu_entered cpu_connecting
    cpu_entered="$(cpu_seconds "$WINDOW_PID") $(cpu_seconds "${WIN_PIDS[0]}")"
    xdo key Return
    # The window connects by itself after the sign-in; one picture while it does, a moment
    # later (the main window's first paint), while the gateway is not ready yet (3 s). Until
    # the routes are in, nothing but shell built-ins and that copy look: the main window is
    # found afterwards.
    await "window $tag %: it connects by itself after the sign-in" 60 \
        follow_holds '"state":"connecting"' || return 1
    nap 1.5
    window_shot "$tag-connecting"
    cpu_connecting="$(cpu_seconds "$WINDOW_PID") $(cpu_seconds "${WIN_PIDS[0]}")"
    await "window $tag %: connected with its routes" 120 follow_holds '"routes":"installed"' ||
        return 1
    figure "window $tag %: Enter to routes installed: $(elapsed "$entered") s"
    figure "window $tag %: CPU seconds of quillnet and Xvfb: $cpu_entered at Enter, $cpu_connecting at the connecting picture, $(cpu_seconds "$WINDOW_PID") $(cpu_seconds "${WIN_PIDS[0]}") with the routes in"
    await "window $tag %: the main window is there in place of the sign-in dialog" 30 \
        window_titled QuillNET "$login" || return 1
    local main="$FOUND" rect
    rect=$(window_rect "$main")
    window_crop "$rect"
    figure "window $tag %: the main window lies at $rect"
    window_connected_checks "$tag" "$rect"

    local from
    from=$(line_count "$WIN_DIR/follow")
    start=$EPOCHREALTIME
    window_click "$main" "${CONNECT_BUTTON[@]}" "$scale"
    await "window $tag %: Stop pressed: disconnected" 60 \
        follow_holds '"state":"disconnected"' "$from"
    await "window $tag %: Stop pressed: nothing left" 60 nothing_left || leftovers
    figure "window $tag %: nothing left $(elapsed "$start") s after Stop was pressed"
    window_shot "$tag-stopped" "$rect"

    if [ "$scale" = 1 ]; then
        from=$(line_count "$WIN_DIR/follow")
        start=$EPOCHREALTIME
        window_click "$main" "${CONNECT_BUTTON[@]}" "$scale"
        await "window $tag %: Connect pressed: connecting" 30 \
            follow_holds '"state":"connecting"' "$from" &&
            window_shot "$tag-connecting-again" "$rect"
        await "window $tag %: Connect pressed: connected with its routes" 120 \
            follow_holds '"routes":"installed"' "$from" || return 1
        figure "window $tag %: Connect pressed to routes installed: $(elapsed "$start") s"
        check_contains "window $tag %: the routes are in the table again" \
            "10.20.0.0/16 dev $(ppp_link)" "$(our_routes)"
        start=$EPOCHREALTIME
        local out rc
        out=$("${WIN_ENV[@]}" "$QN_CLI" disconnect)
        rc=$?
        local links
        links=$(ppp_links)
        check "window $tag %: quillnet-cli disconnect hangs the window up" "0 Disconnected." \
            "$rc $out"
        check "window $tag %: no ppp link when disconnect returns" "" "$links"
        figure "window $tag %: quillnet-cli disconnect returned after $(elapsed "$start") s"
        await "window $tag %: nothing left after disconnect" 60 nothing_left || leftovers
        local status
        status=$(window_status)
        check "window $tag %: the window stays open, disconnected" "quillnet disconnected" \
            "$(json_get "$status" 'o["client"] + " " + o["state"]')"
    fi

    kill -TERM "$WINDOW_PID"
    await "window $tag %: the window ends on SIGTERM" 30 window_gone
    wait "$WINDOW_PID"
    check "window $tag %: its exit status" 0 $?
    WINDOW_PID=""
    wait "$FOLLOW_PID"
    FOLLOW_PID=""
    check "window $tag %: nothing left after the window ended" yes "$(nothing_left && echo yes)"
}

# What the connected window shows, from text: its status as quillnet-cli reads it from the
# running window, the ppp link and the routes in the kernel, traffic through the link; and a
# picture once the rates have moved.
window_connected_checks() {
    local tag="$1" rect="$2" link
    link=$(ppp_link)
    check "window $tag %: a ppp link carries the tunnel" yes "$([ -n "$link" ] && echo yes)"
    check_contains "window $tag %: the routes are in the table" "10.20.0.0/16 dev $link" \
        "$(our_routes)"
    check_contains "window $tag %: the whitelisted net goes through the tunnel" "dev $link" \
        "$(in_cli ip route get 10.20.0.1)"
    local tx
    tx=$(link_counter "$link" tx_packets)
    # Traffic for a few seconds, so the rates shown are those of a moving link.
    in_cli ping -q -i 0.05 -s 1200 -w 5 10.20.0.1 >"$WIN_DIR/ping.out" 2>&1
    check "window $tag %: ping through the tunnel" 0 $?
    check "window $tag %: the pings went out through $link" yes \
        "$([ "$(link_counter "$link" tx_packets)" -gt "$tx" ] && echo yes)"
    local status
    status=$(window_status)
    echo "window status: $status"
    check "window $tag %: status is the window's" quillnet "$(json_get "$status" 'o["client"]')"
    check "window $tag %: status state" connected "$(json_get "$status" 'o["state"]')"
    check "window $tag %: status gateway" 192.168.91.1 "$(json_get "$status" 'o["gateway"]')"
    check "window $tag %: status link" "$link" "$(json_get "$status" 'o["link"]')"
    check "window $tag %: status routes" installed "$(json_get "$status" 'o["routes"]')"
    check "window $tag %: status process is the window" "$WINDOW_PID" \
        "$(json_get "$status" 'o["pid"]')"
    window_shot "$tag-connected" "$rect"
    figure "window $tag %: status just before the connected picture: $(json_get "$status" 'o["receive"]["rate"] + " " + o["receive"]["unit"] + " down, " + o["send"]["rate"] + " " + o["send"]["unit"] + " up, connected " + str(o["connectedSeconds"]) + " s"')"
}

scenario_window() {
    local start=$EPOCHREALTIME
    check "window: the quillnet program is given (QN_WINDOW)" yes \
        "$([ -x "${QN_WINDOW:-}" ] && echo yes || echo no)"
    [ -x "${QN_WINDOW:-}" ] || return
    # The gateway answers ready at the second poll (3 s on): the main window opens and connects
    # at once after the sign-in, and its first build and paint (about 1.5 s of this guest's one
    # CPU, a few tens of milliseconds on a desktop) then stays out of NetworkManager's 10 s for
    # the L2TP plugin's Connect call.
    local world
    world=$(session_json 1 '["10.20.0.0/16"]')
    world=${world/\"readyAfterPolls\": 1,/\"readyAfterPolls\": 2,}
    check_contains "window: the gateway is ready at the second poll" '"readyAfterPolls": 2,' "$world"
    orchsim_run window "$world" || return
    if window_display_start; then
        local scale
        for scale in 1 2; do
            window_round "$scale" || {
                echo "--- the windows on the screen"
                xdo search --onlyvisible --name . getwindowname %@ 2>&1
                echo "--- quillnet's output"
                cat "$WIN_DIR/quillnet-$((scale * 100)).out"
                tail -40 "$WIN_HOME/data/quillnet/log" 2>/dev/null
                break
            }
        done
    fi
    [ -n "$FOLLOW_PID" ] && kill "$FOLLOW_PID" 2>/dev/null
    if [ -n "$WINDOW_PID" ]; then
        kill "$WINDOW_PID" 2>/dev/null
        wait "$WINDOW_PID" 2>/dev/null
        WINDOW_PID=""
    fi
    window_display_stop
    mkdir -p "$OUT/window" "$OUT/logs"
    cp "$WIN_SHOTS"/* "$OUT/window/" 2>/dev/null
    local home
    for home in "$WIN_DIR"/home-*; do
        cp "$home/data/quillnet/log" "$OUT/logs/window-${home##*-}.log" 2>/dev/null
    done
    figure "window: the scenario took $(elapsed "$start") s"
}
