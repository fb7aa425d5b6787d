#!/usr/bin/python3
"""A stand-in route service on the bus in DBUS_SYSTEM_BUS_ADDRESS. Its answers follow its
arguments so one test program can reach every outcome:
  RouterToGw "refuse"  -> the call is refused (org.freedesktop.DBus.Error.AccessDenied)
  RouterToGw "slow"    -> answers after 2 s without holding up the calls after it (they may be
                          answered first)
  RouterToVpn "fail"   -> AddRoute answers E_FAIL
  RouteToGW "missing"  -> RemoveRoute answers 0x80070002
otherwise S_OK. LastCall() returns the last call as "method|arg|arg|...". Calls() returns the
calls in the order they were answered (carried out), ResetCalls() empties that list.
SetIpv6Block(enable) answers S_OK.
"""
import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = "com.tavix.Wayhelm.RouterHelper"


class RouterHelper(dbus.service.Object):
    last = ""

    calls = []

    @dbus.service.method(IFACE, in_signature="ssi", out_signature="i",
                         async_callbacks=("reply", "error"))
    def AddRoute(self, to_gw, to_vpn, mode, reply, error):
        call = f"AddRoute|{to_gw}|{to_vpn}|{mode}"
        RouterHelper.last = call
        if to_gw == "refuse":
            error(dbus.exceptions.DBusException("not authorized",
                                                name="org.freedesktop.DBus.Error.AccessDenied"))
            return

        def answer():
            RouterHelper.calls.append(call)
            reply(-2147467259 if to_vpn == "fail" else 0)
            return False

        if to_gw == "slow":
            GLib.timeout_add(2000, answer)
        else:
            answer()

    @dbus.service.method(IFACE, in_signature="s", out_signature="i")
    def RemoveRoute(self, to_gw):
        RouterHelper.last = f"RemoveRoute|{to_gw}"
        RouterHelper.calls.append(RouterHelper.last)
        return -2147024894 if to_gw == "missing" else 0

    @dbus.service.method(IFACE, in_signature="b", out_signature="i")
    def SetIpv6Block(self, enable):
        RouterHelper.last = f"SetIpv6Block|{str(bool(enable)).lower()}"
        RouterHelper.calls.append(RouterHelper.last)
        return 0

    @dbus.service.method("com.tavix.Wayhelm.Test", in_signature="", out_signature="as")
    def Calls(self):
        return RouterHelper.calls

    @dbus.service.method("com.tavix.Wayhelm.Test", in_signature="", out_signature="")
    def ResetCalls(self):
        RouterHelper.calls = []

    @dbus.service.method("com.tavix.Wayhelm.Test", in_signature="", out_signature="s")
    def LastCall(self):
        return RouterHelper.last


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SystemBus()
name = dbus.service.BusName("com.tavix.Wayhelm", bus)
RouterHelper(bus, "/com/tavix/Wayhelm/RouterHelper")
GLib.MainLoop().run()
