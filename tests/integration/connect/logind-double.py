#!/usr/bin/python3
"""Drives the logind double (python3-dbusmock's logind template) on the system bus in
DBUS_SYSTEM_BUS_ADDRESS.

  logind-double.py sleep true|false   emits PrepareForSleep(true|false)
  logind-double.py inhibitors         prints one line per inhibitor lock: what who mode
"""
import sys

import dbus

LOGIN = "org.freedesktop.login1"
PATH = "/org/freedesktop/login1"
MANAGER = "org.freedesktop.login1.Manager"


def main():
    bus = dbus.SystemBus()
    login = bus.get_object(LOGIN, PATH)
    if len(sys.argv) == 3 and sys.argv[1] == "sleep":
        login.EmitSignal(MANAGER, "PrepareForSleep", "b", [sys.argv[2] == "true"],
                         dbus_interface="org.freedesktop.DBus.Mock")
        return 0
    if len(sys.argv) == 2 and sys.argv[1] == "inhibitors":
        for what, who, _why, mode, _uid, _pid in login.ListInhibitors(dbus_interface=MANAGER):
            print(what, who, mode)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
