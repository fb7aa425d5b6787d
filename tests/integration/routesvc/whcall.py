#!/usr/bin/python3
"""Calls the route service on the system bus named by DBUS_SYSTEM_BUS_ADDRESS.

  whcall.py add GW VPN MODE     prints the result as 0x%08X
  whcall.py remove LIST         prints the result as 0x%08X
  whcall.py introspect          prints the object's introspection XML
  whcall.py call METHOD SIG ARG...   raw call with dbus-python types chosen by SIG

With WHCALL_TIME=1 the seconds the call itself took go to stderr. A D-Bus error prints "error <name>" and exits 1. A list argument "@N" stands for a blacklist of
N /32 prefixes in 172.16.0.0/12 ("172.16.0.1, 172.16.0.2, ...").
"""
import os
import sys
import time

import dbus

NAME = "com.tavix.Wayhelm"
PATH = "/com/tavix/Wayhelm/RouterHelper"
IFACE = "com.tavix.Wayhelm.RouterHelper"


def expand(text):
    if text.startswith("@"):
        n = int(text[1:])
        return ", ".join("172.%d.%d.%d" % (16 + (i >> 16), (i >> 8) & 255, i & 255)
                         for i in range(1, n + 1))
    return text


def main():
    bus = dbus.SystemBus()
    obj = bus.get_object(NAME, PATH, introspect=False)
    verb = sys.argv[1]
    args = [expand(a) for a in sys.argv[2:]]
    started = time.monotonic()
    try:
        if verb == "add":
            hr = obj.AddRoute(args[0], args[1], dbus.Int32(int(args[2])),
                              dbus_interface=IFACE, timeout=300)
        elif verb == "remove":
            hr = obj.RemoveRoute(args[0], dbus_interface=IFACE, timeout=300)
        elif verb == "introspect":
            print(obj.Introspect(dbus_interface="org.freedesktop.DBus.Introspectable"))
            return 0
        elif verb == "call":
            method, sig, args = sys.argv[2], sys.argv[3], sys.argv[4:]
            conv = {"s": dbus.String, "i": lambda v: dbus.Int32(int(v)),
                    "u": lambda v: dbus.UInt32(int(v))}
            hr = obj.get_dbus_method(method, IFACE)(*[conv[t](a) for t, a in zip(sig, args)],
                                                    signature=sig, timeout=60)
        else:
            print("unknown verb", verb, file=sys.stderr)
            return 2
    except dbus.exceptions.DBusException as e:
        print("error", e.get_dbus_name())
        return 1
    if os.environ.get("WHCALL_TIME") == "1":
        print("%.4f" % (time.monotonic() - started), file=sys.stderr)
    print("0x%08X" % (int(hr) & 0xFFFFFFFF))
    return 0


if __name__ == "__main__":
    sys.exit(main())
