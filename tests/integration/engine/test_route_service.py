#!/usr/bin/python3
"""A stand-in route service on the bus in DBUS_SYSTEM_BUS_ADDRESS. Its answers follow its
arguments so one test program can reach every outcome:
  RouterToGw "refuse"  -> the call is refused (org.freedesktop.DBus.Error.AccessDenied)
  RouterToGw "slow"    -> answers after 2 s
  RouterToVpn "fail"   -> AddRoute answers E_FAIL
  RouteToGW "missing"  -> RemoveRoute answers 0x80070002
otherwise S_OK. LastCall() returns the last call as "method|arg|arg|...".
"""
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = "com.tavix.Wayhelm.RouterHelper"


class RouterHelper(dbus.service.Object):
    last = ""

    @dbus.service.method(IFACE, in_signature="ssi", out_signature="i")
    def AddRoute(self, to_gw, to_vpn, mode):
        RouterHelper.last = f"AddRoute|{to_gw}|{to_vpn}|{mode}"
        if to_gw == "refuse":
            raise dbus.exceptions.DBusException("not authorized",
                                                name="org.freedesktop.DBus.Error.AccessDenied")
        if to_gw == "slow":
            time.sleep(2)
        return -2147467259 if to_vpn == "fail" else 0

    @dbus.service.method(IFACE, in_signature="s", out_signature="i")
    def RemoveRoute(self, to_gw):
        RouterHelper.last = f"RemoveRoute|{to_gw}"
        return -2147024894 if to_gw == "missing" else 0

    @dbus.service.method("com.tavix.Wayhelm.Test", in_signature="", out_signature="s")
    def LastCall(self):
        return RouterHelper.last


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SystemBus()
name = dbus.service.BusName("com.tavix.Wayhelm", bus)
RouterHelper(bus, "/com/tavix/Wayhelm/RouterHelper")
GLib.MainLoop().run()
