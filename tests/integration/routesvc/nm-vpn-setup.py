#!/usr/bin/python3
"""Gives the NetworkManager double (dbusmock's networkmanager template, already on the bus
named by DBUS_SYSTEM_BUS_ADDRESS) an activated VPN connection NAME whose IPv4 address is ADDRESS.

  nm-vpn-setup.py NAME ADDRESS
"""
import sys
import uuid

import dbus

NM = "org.freedesktop.NetworkManager"
MOCK = "org.freedesktop.DBus.Mock"


def main():
    name, address = sys.argv[1], sys.argv[2]
    bus = dbus.SystemBus()
    manager = bus.get_object(NM, "/org/freedesktop/NetworkManager")
    mock = dbus.Interface(manager, MOCK)
    device = mock.AddEthernetDevice("eth0", "eth0", dbus.UInt32(100))
    settings = dbus.Interface(bus.get_object(NM, "/org/freedesktop/NetworkManager/Settings"),
                              "org.freedesktop.NetworkManager.Settings")
    connection = settings.AddConnection(dbus.Dictionary({
        "connection": dbus.Dictionary({"id": name, "uuid": str(uuid.uuid4()), "type": "vpn"},
                                      signature="sv"),
        "vpn": dbus.Dictionary({"service-type": "org.freedesktop.NetworkManager.l2tp"},
                               signature="sv"),
    }, signature="sa{sv}"))
    active = mock.AddActiveConnection([device], connection, "/", "vpn1", dbus.UInt32(2))
    config = "/org/freedesktop/NetworkManager/IP4Config/7"
    mock.AddObject(config, "org.freedesktop.NetworkManager.IP4Config", {
        "AddressData": dbus.Array([dbus.Dictionary({"address": address,
                                                    "prefix": dbus.UInt32(32)},
                                                   signature="sv")], signature="a{sv}"),
    }, dbus.Array([], signature="(ssss)"))
    dbus.Interface(bus.get_object(NM, active), MOCK).AddProperty(
        "org.freedesktop.NetworkManager.Connection.Active", "Ip4Config", dbus.ObjectPath(config))
    print(active)


if __name__ == "__main__":
    main()
