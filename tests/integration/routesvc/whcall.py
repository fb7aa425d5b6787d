#!/usr/bin/python3
"""Calls the route service on the system bus named by DBUS_SYSTEM_BUS_ADDRESS.

  whcall.py add GW VPN MODE     prints the result as 0x%08X
  whcall.py remove LIST         prints the result as 0x%08X
  whcall.py block 1|0           SetIpv6Block(true|false); prints the result as 0x%08X
  whcall.py introspect          prints the object's introspection XML
  whcall.py call METHOD SIG ARG...   raw call with dbus-python types chosen by SIG
  whcall.py during N PROBE...   a long call and two short ones beside it: AddRoute of the
                                blacklist "@N"; once the command PROBE... prints a line starting
                                with 172.16.0.1 (its first route is in), a Ping on the same
                                connection and, from a second connection, AddRoute then
                                RemoveRoute of 198.18.250.1; then RemoveRoute of "@N". Prints
                                the answers in the order they arrived: "ping", "small:0x...",
                                "add:0x..." (the remove results are checked: "remove-failed"
                                otherwise)
  whcall.py session             one bus connection for many calls: reads lines of
                                tab-separated words (a verb above and its arguments, "name"
                                for the connection's unique name, "pid" for the process id,
                                "exit" to end, or "time" before a verb to
                                add the seconds the call took) and answers each with one line

The service owns routes per caller connection: what a one-shot call adds is removed when it
exits; a session keeps its routes until it ends.

WHCALL_TIMEOUT gives the seconds a route call may take (300 when not set).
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
TIMEOUT = float(os.environ.get("WHCALL_TIMEOUT", "300"))


def expand(text):
    if text.startswith("@"):
        n = int(text[1:])
        return ", ".join("172.%d.%d.%d" % (16 + (i >> 16), (i >> 8) & 255, i & 255)
                         for i in range(1, n + 1))
    return text


def run(bus, obj, verb, words):
    """One call; answers (result text, seconds the call took, exit status)."""
    args = [expand(a) for a in words]
    started = time.monotonic()
    try:
        if verb == "add":
            hr = obj.AddRoute(args[0], args[1], dbus.Int32(int(args[2])),
                              dbus_interface=IFACE, timeout=TIMEOUT)
        elif verb == "remove":
            hr = obj.RemoveRoute(args[0], dbus_interface=IFACE, timeout=TIMEOUT)
        elif verb == "block":
            hr = obj.SetIpv6Block(dbus.Boolean(args[0] == "1"), dbus_interface=IFACE, timeout=60)
        elif verb == "introspect":
            return obj.Introspect(dbus_interface="org.freedesktop.DBus.Introspectable"), 0, 0
        elif verb == "name":
            return bus.get_unique_name(), 0, 0
        elif verb == "pid":
            return str(os.getpid()), 0, 0
        elif verb == "call":
            method, sig, args = words[0], words[1], words[2:]
            conv = {"s": dbus.String, "i": lambda v: dbus.Int32(int(v)),
                    "u": lambda v: dbus.UInt32(int(v))}
            hr = obj.get_dbus_method(method, IFACE)(*[conv[t](a) for t, a in zip(sig, args)],
                                                    signature=sig, timeout=60)
        else:
            return "unknown verb " + verb, 0, 2
    except dbus.exceptions.DBusException as e:
        return "error " + e.get_dbus_name(), time.monotonic() - started, 1
    return "0x%08X" % (int(hr) & 0xFFFFFFFF), time.monotonic() - started, 0


def during(n, probe):
    """The 'during' verb: the order in which a long call's and two short calls' answers come."""
    import subprocess

    import dbus.mainloop.glib
    from gi.repository import GLib

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    big = dbus.SystemBus(private=True)
    small = dbus.SystemBus(private=True)
    big_obj = big.get_object(NAME, PATH, introspect=False)
    small_obj = small.get_object(NAME, PATH, introspect=False)
    loop = GLib.MainLoop()
    order = []
    state = {"left": 3, "failed": None}

    def done(what):
        order.append(what)
        state["left"] -= 1
        if state["left"] == 0:
            loop.quit()

    def failed(what):
        def handler(e):
            state["failed"] = "%s: %s" % (what, e.get_dbus_name())
            loop.quit()
        return handler

    def small_added(hr):
        order.append("small:0x%08X" % (int(hr) & 0xFFFFFFFF))
        small_obj.RemoveRoute("198.18.250.1", dbus_interface=IFACE, timeout=TIMEOUT,
                              reply_handler=lambda r: done("small-removed:0x%08X" % (int(r) & 0xFFFFFFFF)),
                              error_handler=failed("small remove"))

    def probe_once():
        out = subprocess.run(probe, capture_output=True, text=True).stdout
        if not out.startswith("172.16.0.1"):
            return state["left"] == 3  # poll again while the long call is unanswered
        big_obj.Ping(dbus_interface="org.freedesktop.DBus.Peer", timeout=TIMEOUT,
                     reply_handler=lambda: done("ping"), error_handler=failed("ping"))
        small_obj.AddRoute("198.18.250.1", "", dbus.Int32(-1), dbus_interface=IFACE,
                           timeout=TIMEOUT, reply_handler=small_added,
                           error_handler=failed("small add"))
        return False

    big_obj.AddRoute(expand("@%d" % n), "", dbus.Int32(-1), dbus_interface=IFACE,
                     timeout=TIMEOUT,
                     reply_handler=lambda hr: done("add:0x%08X" % (int(hr) & 0xFFFFFFFF)),
                     error_handler=failed("add"))
    GLib.timeout_add(5, probe_once)
    loop.run()
    if state["failed"]:
        print("error " + state["failed"])
        return 1
    removed = big_obj.RemoveRoute(expand("@%d" % n), dbus_interface=IFACE, timeout=TIMEOUT)
    # Only the order of the answers counts; the small call's removal is not part of it.
    words = [w for w in order if not w.startswith("small-removed:")]
    if "small-removed:0x00000000" not in order or int(removed) != 0:
        words.append("remove-failed")
    print(" ".join(words))
    return 0


def main():
    if sys.argv[1] == "during":
        return during(int(sys.argv[2]), sys.argv[3:])
    bus = dbus.SystemBus()
    if sys.argv[1] == "session":
        for line in sys.stdin:
            words = line.rstrip("\n").split("\t")
            if words[0] == "exit":
                break
            timed = words[0] == "time"
            if timed:
                words = words[1:]
            # A proxy is bound to the service process it first reached: a new one per call
            # reaches the process serving now.
            obj = bus.get_object(NAME, PATH, introspect=False)
            text, seconds, _ = run(bus, obj, words[0], words[1:])
            print("%s %.6f" % (text, seconds) if timed else text, flush=True)
        return 0
    obj = bus.get_object(NAME, PATH, introspect=False)
    text, seconds, status = run(bus, obj, sys.argv[1], sys.argv[2:])
    if status == 2:
        print(text, file=sys.stderr)
        return 2
    if status == 0 and os.environ.get("WHCALL_TIME") == "1":
        print("%.4f" % seconds, file=sys.stderr)
    print(text)
    return status


if __name__ == "__main__":
    sys.exit(main())
