"""A python3-dbusmock template: NetworkManager (dbusmock's networkmanager template) whose VPN
activations come up on their own, as NetworkManager with its L2TP plugin reports them.

ActivateConnection of a VPN connection gives an activated active connection whose VPN state is
"connecting", with an IPv4 configuration holding the address given as the VpnAddress parameter
(default 10.99.0.2; the test puts that address on a link of its own); a moment later the VPN
state becomes "activated" with VpnStateChanged. DeactivateConnection drops the activation, as
NetworkManager does for a VPN. With the parameters LinkNamespace, Link and LinkGoesAfterMs, the
link named Link in that network namespace is deleted that long after a deactivation, as the
L2TP plugin's PPP link goes only once its session has ended. With the parameter FailReasonFile,
an activation made while that file holds a number fails instead: a moment in the VPN state
"connecting", then the state "failed" with that number as the state-change reason, as
NetworkManager reports a refused L2TP/IPsec dial. A second number in the file is the L2TP
plugin's Failure signal (its object at /org/freedesktop/NetworkManager/VPN/Plugin), sent just
before the state "failed", as the plugin does for a failure after its Connect call.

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
PLUGIN_IFACE = "org.freedesktop.NetworkManager.VPN.Plugin"
PLUGIN_PATH = "/org/freedesktop/NetworkManager/VPN/Plugin"
VPN_CONNECTING = 3
VPN_ACTIVATED = 5
VPN_FAILED = 6
REASON_NONE = 1


def load(mock, parameters):
    base.load(mock, parameters)
    address = parameters.get("VpnAddress", "10.99.0.2")
    manager = dbusmock.get_object(base.MANAGER_OBJ)
    plain_activate = manager.activate_connection
    count = [0]

    def move(active, state, reason=REASON_NONE):
        active.Set(VPN_IFACE, "VpnState", dbus.UInt32(state))
        active.EmitSignal(VPN_IFACE, "VpnStateChanged", "uu",
                          [dbus.UInt32(state), dbus.UInt32(reason)])
        return False

    def failure():
        """(state-change reason, the plugin's Failure or None), or None: no failure."""
        try:
            with open(parameters["FailReasonFile"], encoding="ascii") as told:
                numbers = [int(n) for n in told.read().split()]
        except (KeyError, OSError, ValueError):
            return None
        if not numbers:
            return None
        return numbers[0], (numbers[1] if len(numbers) > 1 else None)

    if "FailReasonFile" in parameters:
        mock.AddObject(PLUGIN_PATH, PLUGIN_IFACE, {}, [])

    def fail(active, reason, plugin_failure):
        if plugin_failure is not None:
            dbusmock.get_object(PLUGIN_PATH).EmitSignal(PLUGIN_IFACE, "Failure", "u",
                                                        [dbus.UInt32(plugin_failure)])
        return move(active, VPN_FAILED, reason)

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
        told = failure()
        if told is None:
            GLib.timeout_add(200, move, active, VPN_ACTIVATED)
        else:
            GLib.timeout_add(50, move, active, VPN_CONNECTING)
            GLib.timeout_add(250, fail, active, *told)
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
