# shellcheck shell=bash
# A session bus of a test's (or the demo's) own.
#
# Usage:
#   source tests/integration/lib/session-bus.sh
#   session_bus_config FILE LISTEN_DIR   # writes a session bus configuration that listens in
#                                        # LISTEN_DIR and activates nothing (no keyring or other
#                                        # desktop service joins in); anyone may own any name
#   dbus-daemon --config-file=FILE ...   # or: dbus-run-session --config-file=FILE -- PROGRAM

session_bus_config() {
    local file="$1" dir="$2"
    cat >"$file" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$dir</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/>
  </policy>
</busconfig>
CONF
}
