"""A python3-dbusmock template: NetworkManager (dbusmock's networkmanager template) whose VPN
activations come up on their own, as NetworkManager with its L2TP plugin reports them.

ActivateConnection of a VPN connection gives an activated active connection whose VPN state is
"connecting", with an IPv4 configuration holding the address given as the VpnAddress parameter
(default 10.99.0.2; the test puts that address on a link of its own); a moment later the VPN
state becomes "activated" with VpnStateChanged. DeactivateConnection drops the activation, as
NetworkManager does for a VPN. With the parameters LinkNamespace, Link and LinkGoesAfterMs, the
link named Link in that network namespace is deleted that long after a deactivation, as the
L2TP plugin's PPP link goes only once its session has ended.

  /usr/bin/python3 -m dbusmock --system -t nm-vpn-double.py -p '{"VpnAddress": "10.99.0.2"}'
"""
import subprocess

import dbus
import dbusmock
from dbusmock.mockobject import objects
from dbusmock.templates import networkmanager as base
# The template's names (bus name, objects) and the mock methods it adds (AddEthernetDevice, ...).
from dbusmock.templates.networkmanager import *  # noqa: F401,F403 pylint: disable=wildcard-import
from gi.repository import GLib

VPN_IFACE = "org.freedesktop.NetworkManager.VPN.Connection"
ACTIVE_IFACE = "org.freedesktop.NetworkManager.Connection.Active"
IP4_IFACE = "org.freedesktop.NetworkManager.IP4Config"
VPN_CONNECTING = 3
VPN_ACTIVATED = 5
REASON_NONE = 1


def load(mock, parameters):
    base.load(mock, parameters)
    address = parameters.get("VpnAddress", "10.99.0.2")
    manager = dbusmock.get_object(base.MANAGER_OBJ)
    plain_activate = manager.activate_connection
    count = [0]

    def move(active, state):
        active.Set(VPN_IFACE, "VpnState", dbus.UInt32(state))
        active.EmitSignal(VPN_IFACE, "VpnStateChanged", "uu",
                          [dbus.UInt32(state), dbus.UInt32(REASON_NONE)])
        return False

    def activate(self, conn, dev, ap):
        path = plain_activate(self, conn, dev, ap)
        active = dbusmock.get_object(path)
        if not active.Get(ACTIVE_IFACE, "Vpn"):
            return path
        count[0] += 1
        config = "/org/freedesktop/NetworkManager/IP4Config/vpn%d" % count[0]
        self.AddObject(config, IP4_IFACE, {
            "AddressData": dbus.Array([dbus.Dictionary({"address": address,
                                                        "prefix": dbus.UInt32(32)},
                                                       signature="sv")], signature="a{sv}"),
        }, [])
        active.AddProperty(ACTIVE_IFACE, "Ip4Config", dbus.ObjectPath(config))
        active.AddProperties(VPN_IFACE, {"VpnState": dbus.UInt32(VPN_CONNECTING), "Banner": ""})
        GLib.timeout_add(200, move, active, VPN_ACTIVATED)
        return path

    def remove_link():
        subprocess.run(["ip", "-n", parameters["LinkNamespace"], "link", "delete",
                        parameters["Link"]], check=False)
        return False

    def deactivate(self, path):
        if path in objects:
            self.RemoveObject(path)
        active = [p for p in self.Get(base.MANAGER_IFACE, "ActiveConnections") if p != path]
        self.Set(base.MANAGER_IFACE, "ActiveConnections", dbus.Array(active, signature="o"))
        if "LinkGoesAfterMs" in parameters:
            GLib.timeout_add(int(parameters["LinkGoesAfterMs"]), remove_link)

    manager.activate_connection = activate
    manager.deactivate_connection = deactivate
