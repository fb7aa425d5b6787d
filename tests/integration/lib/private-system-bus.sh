# shellcheck shell=bash
# A private D-Bus *system* bus with bus activation and the real polkitd, for integration tests.
#
# Usage (as root; source it, then):
#   source tests/integration/lib/private-system-bus.sh
#   trap psb_stop EXIT                  # always tear down, also on failure
#   psb_start [POLICY_DIR]              # POLICY_DIR: optional folder of extra bus policy files
#                                       #   (e.g. one with com.tavix.Wayhelm.conf), included last
#   psb_add_service NAME EXEC [USER]    # activation file for NAME (USER defaults to root)
#   ... DBUS_SYSTEM_BUS_ADDRESS is exported; dbus-send --system, sd-bus and QtDBus use it ...
#   psb_stop                            # ends every process on the bus, then the bus
#
# After psb_start: PSB_DIR (the bus folder, 0755), PSB_PID (dbus-daemon), PSB_LOG (stdout and
# stderr of the bus and of the services it activates). The default policy lets anyone call
# com.tavix.Wayhelm and org.freedesktop.PolicyKit1, lets root own any of the product's names,
# com.tavix.Wayhelm, org.freedesktop.NetworkManager and org.freedesktop.PolicyKit1, and lets
# polkitd own its name.
#
# polkit reads actions only from /usr/share/polkit-1/actions and rules only from
# /etc/polkit-1/rules.d: see psb_install_polkit_action / psb_add_polkit_rule (both removed again
# by psb_stop).

PSB_DIR=""
PSB_PID=""
PSB_LOG=""
PSB_INSTALLED=()

psb_start() {
    local policy_dir="${1:-}"
    PSB_DIR=$(mktemp -d /tmp/psb.XXXXXX)
    chmod 0755 "$PSB_DIR"
    mkdir -p "$PSB_DIR/services"
    PSB_LOG="$PSB_DIR/bus.log"
    local include=""
    if [ -n "$policy_dir" ]; then
        include="<includedir>$policy_dir</includedir>"
    fi
    cat >"$PSB_DIR/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$PSB_DIR/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$PSB_DIR/services</servicedir>
  <policy context="default">
    <allow user="*"/> <deny own="*"/> <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/><allow receive_type="method_return"/>
    <allow receive_type="error"/><allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Peer"/>
    <allow send_destination="org.freedesktop.PolicyKit1"/>
    <allow send_destination="org.freedesktop.NetworkManager"/>
  </policy>
  <policy user="root">
    <allow own="com.tavix.Wayhelm"/><allow own="org.freedesktop.PolicyKit1"/>
    <allow own="org.freedesktop.NetworkManager"/><allow send_destination="*"/>
  </policy>
  <policy user="polkitd">
    <allow own="org.freedesktop.PolicyKit1"/>
    <allow send_interface="org.freedesktop.PolicyKit1.AuthenticationAgent"/>
  </policy>
  $include
</busconfig>
CONF
    cp /usr/share/dbus-1/system-services/org.freedesktop.PolicyKit1.service "$PSB_DIR/services/"
    export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$PSB_DIR/system_bus_socket"
    # The bus must have its own address in its environment, else polkitd cannot find it.
    dbus-daemon --config-file="$PSB_DIR/bus.conf" --nofork --print-address=3 \
        3>"$PSB_DIR/address" >>"$PSB_LOG" 2>&1 &
    PSB_PID=$!
    local i
    for i in $(seq 1 200); do
        if [ -s "$PSB_DIR/address" ]; then
            return 0
        fi
        if ! kill -0 "$PSB_PID" 2>/dev/null; then
            break
        fi
        sleep 0.05
    done
    echo "private system bus did not start; log:" >&2
    cat "$PSB_LOG" >&2
    return 1
}

psb_add_service() {
    local name="$1" exec_line="$2" user="${3:-root}"
    printf '[D-BUS Service]\nName=%s\nExec=%s\nUser=%s\n' "$name" "$exec_line" "$user" \
        >"$PSB_DIR/services/$name.service"
}

# The process id of the owner of a bus name, or nothing.
psb_name_pid() {
    dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.GetConnectionUnixProcessID "string:$1" 2>/dev/null |
        awk '/uint32/ {print $2}'
}

# Installs a polkit action file under /usr/share/polkit-1/actions unless one of that name exists.
# Tests running side by side share it: each one that uses a copy installed by a test is counted
# (under a lock), and the last of them to stop removes it. A file that was there before any test
# (an installed package's) is left alone.
PSB_ACTION_USERS=/run/qn-test-polkit-actions
PSB_ACTIONS=()
psb_install_polkit_action() {
    local file="$1" name target
    name=$(basename "$file")
    target="/usr/share/polkit-1/actions/$name"
    mkdir -p "$PSB_ACTION_USERS"
    (
        flock 9
        if [ ! -e "$target" ]; then
            cp "$file" "$target"
            : >"$PSB_ACTION_USERS/$name.installed"
        fi
        if [ -e "$PSB_ACTION_USERS/$name.installed" ]; then
            : >"$PSB_ACTION_USERS/$name.user.$$"
        fi
    ) 9>"$PSB_ACTION_USERS/lock"
    PSB_ACTIONS+=("$name")
}

psb_release_polkit_actions() {
    local name user
    [ ${#PSB_ACTIONS[@]} -gt 0 ] || return 0
    (
        flock 9
        for name in "${PSB_ACTIONS[@]}"; do
            rm -f "$PSB_ACTION_USERS/$name.user.$$"
            # Users that ended without stopping (killed) count no more.
            for user in "$PSB_ACTION_USERS/$name".user.*; do
                [ -e "$user" ] || continue
                kill -0 "${user##*.}" 2>/dev/null || rm -f "$user"
            done
            if [ -e "$PSB_ACTION_USERS/$name.installed" ] &&
                ! compgen -G "$PSB_ACTION_USERS/$name.user.*" >/dev/null; then
                rm -f "/usr/share/polkit-1/actions/$name" "$PSB_ACTION_USERS/$name.installed"
            fi
        done
    ) 9>"$PSB_ACTION_USERS/lock"
    PSB_ACTIONS=()
}

# Adds a polkit rule file (JavaScript text on stdin) under a unique name; removed by psb_stop.
psb_add_polkit_rule() {
    local target="/etc/polkit-1/rules.d/10-psb-$$-${#PSB_INSTALLED[@]}.rules"
    mkdir -p /etc/polkit-1/rules.d
    cat >"$target"
    chmod 0644 "$target"
    PSB_INSTALLED+=("$target")
}

psb_stop() {
    local f name pid
    if [ -n "$PSB_PID" ] && kill -0 "$PSB_PID" 2>/dev/null; then
        # End what the bus activated (polkitd, the services under test) by their process ids.
        for name in $(dbus-send --system --print-reply --dest=org.freedesktop.DBus \
            /org/freedesktop/DBus org.freedesktop.DBus.ListNames 2>/dev/null |
            awk -F'"' '/string ":/ {print $2}'); do
            pid=$(psb_name_pid "$name")
            if [ -n "$pid" ] && [ "$pid" != "$$" ] && [ "$pid" != "$PSB_PID" ]; then
                kill "$pid" 2>/dev/null || true
            fi
        done
        kill "$PSB_PID" 2>/dev/null || true
        wait "$PSB_PID" 2>/dev/null || true
    fi
    for f in "${PSB_INSTALLED[@]}"; do
        rm -f "$f"
    done
    PSB_INSTALLED=()
    psb_release_polkit_actions
    if [ -n "$PSB_DIR" ]; then
        rm -rf "$PSB_DIR"
    fi
    PSB_PID=""
    PSB_DIR=""
}
