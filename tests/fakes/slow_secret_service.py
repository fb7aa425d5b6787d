#!/usr/bin/python3
"""A Secret Service on the session bus whose collection starts locked and whose unlock prompt
stays open until the test lets it finish, like a desktop keyring waiting for its user.

It serves what libsecret's password calls use: Service.OpenSession (plain only), ReadAlias,
SearchItems, Unlock, GetSecrets, CreateCollection (the one collection), Collection.CreateItem, Prompt.Prompt with its Completed signal,
and the properties libsecret reads.

Usage: slow_secret_service.py FOLDER [ITEMS.json]
FOLDER/ready      written once the bus name is owned
FOLDER/prompting  written when an unlock prompt is open and waiting
FOLDER/unlock     made by the test: the waiting prompts complete and the collection unlocks
FOLDER/relock     made by the test: the collection locks again ("unlock" and "prompting" go)
FOLDER/items.json the stored items, rewritten after every change:
                  [{"attributes": {...}, "secret": "..."}]
ITEMS.json        items the keyring holds from the start, in the same form
"""
import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SERVICE = "org.freedesktop.Secret.Service"
COLLECTION = "org.freedesktop.Secret.Collection"
ITEM = "org.freedesktop.Secret.Item"
PROMPT = "org.freedesktop.Secret.Prompt"
PROPS = "org.freedesktop.DBus.Properties"
BASE = "/org/freedesktop/secrets"
DEFAULT = BASE + "/collection/login"
ALIAS = BASE + "/aliases/default"  # libsecret addresses the default collection here


class Keyring:
    def __init__(self, folder, items):
        self.folder = folder
        self.locked = True
        self.items = []  # [path, attributes, secret]
        self.waiting = []  # prompts that wait for the unlock
        self.counter = 0
        for item in items:
            self.add(item["attributes"], item["secret"].encode())

    def add(self, attributes, secret):
        self.counter += 1
        path = "%s/%d" % (DEFAULT, self.counter)
        Item(path, self)
        self.items.append([path, dict(attributes), secret])
        self.save()
        return path

    def save(self):
        data = [{"attributes": a, "secret": s.decode(errors="replace")} for _, a, s in self.items]
        tmp = os.path.join(self.folder, "items.json.tmp")
        with open(tmp, "w") as f:
            json.dump(data, f)
        os.replace(tmp, os.path.join(self.folder, "items.json"))

    def find(self, attributes):
        return [p for p, a, _ in self.items if all(a.get(k) == v for k, v in attributes.items())]

    def poll(self):
        relock = os.path.join(self.folder, "relock")
        if os.path.exists(relock):
            self.locked = True
            for name in ("unlock", "prompting", "relock"):
                if os.path.exists(os.path.join(self.folder, name)):
                    os.remove(os.path.join(self.folder, name))
        if self.waiting and os.path.exists(os.path.join(self.folder, "unlock")):
            self.locked = False
            waiting, self.waiting = self.waiting, []
            for prompt in waiting:
                prompt.finish()
        return True


class Prompt(dbus.service.Object):
    def __init__(self, path, keyring, action):
        dbus.service.Object.__init__(self, keyring.bus, path)
        self.keyring = keyring
        self.action = action  # returns the result variant once unlocked
        self.started = False

    @dbus.service.method(PROMPT, in_signature="s")
    def Prompt(self, window_id):
        self.started = True
        if self.keyring.locked:
            self.keyring.waiting.append(self)
            open(os.path.join(self.keyring.folder, "prompting"), "w").close()
        else:
            GLib.idle_add(self.finish)

    def finish(self):
        self.Completed(False, self.action())
        return False

    @dbus.service.method(PROMPT)
    def Dismiss(self):
        self.Completed(True, dbus.String("", variant_level=1))

    @dbus.service.signal(PROMPT, signature="bv")
    def Completed(self, dismissed, result):
        pass


class Item(dbus.service.Object):
    def __init__(self, path, keyring):
        dbus.service.Object.__init__(self, keyring.bus, path)
        self.path = path
        self.keyring = keyring

    def entry(self):
        return next(e for e in self.keyring.items if e[0] == self.path)

    @dbus.service.method(ITEM, in_signature="o", out_signature="(oayays)")
    def GetSecret(self, session):
        return (session, dbus.ByteArray(b""), dbus.ByteArray(self.entry()[2]), "text/plain")

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        _, attributes, _ = self.entry()
        return {
            "Locked": dbus.Boolean(self.keyring.locked),
            "Attributes": dbus.Dictionary(attributes, signature="ss"),
            "Label": dbus.String(attributes.get("setting", "")),
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }


class Collection(dbus.service.Object):
    def __init__(self, keyring, path):
        dbus.service.Object.__init__(self, keyring.bus, path)
        self.keyring = keyring

    @dbus.service.method(COLLECTION, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, properties, secret, replace):
        attributes = dict(properties.get(ITEM + ".Attributes", {}))
        value = bytes(secret[2])

        def store():
            for path in (self.keyring.find(attributes) if replace else []):
                entry = next(e for e in self.keyring.items if e[0] == path)
                if entry[1] == attributes:
                    entry[2] = value
                    self.keyring.save()
                    return dbus.ObjectPath(path, variant_level=1)
            return dbus.ObjectPath(self.keyring.add(attributes, value), variant_level=1)

        if not self.keyring.locked:
            return (store(), "/")
        return ("/", self.keyring.new_prompt(store))

    @dbus.service.method(COLLECTION, in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, attributes):
        return dbus.Array(self.keyring.find(dict(attributes)), signature="o")

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "Items": dbus.Array([p for p, _, _ in self.keyring.items], signature="o"),
            "Label": dbus.String("Login"),
            "Locked": dbus.Boolean(self.keyring.locked),
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }


class Service(dbus.service.Object):
    def __init__(self, keyring):
        dbus.service.Object.__init__(self, keyring.bus, BASE)
        self.keyring = keyring
        self.sessions = 0

    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, argument):
        if algorithm != "plain":
            raise dbus.exceptions.DBusException(
                "only plain", name="org.freedesktop.DBus.Error.NotSupported")
        self.sessions += 1
        path = "%s/session/%d" % (BASE, self.sessions)
        Session(path, self.keyring)
        return (dbus.String("", variant_level=1), path)

    @dbus.service.method(SERVICE, in_signature="a{sv}s", out_signature="oo")
    def CreateCollection(self, properties, alias):
        return (DEFAULT, "/")  # the one collection there is

    @dbus.service.method(SERVICE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        return DEFAULT if name == "default" else "/"

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        found = self.keyring.find(dict(attributes))
        if self.keyring.locked:
            return (dbus.Array([], signature="o"), dbus.Array(found, signature="o"))
        return (dbus.Array(found, signature="o"), dbus.Array([], signature="o"))

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        if not self.keyring.locked:
            return (dbus.Array(objects, signature="o"), "/")
        wanted = list(objects)
        return (dbus.Array([], signature="o"),
                self.keyring.new_prompt(lambda: dbus.Array(wanted, signature="o", variant_level=1)))

    @dbus.service.method(SERVICE, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, items, session):
        out = {}
        for path, _, secret in self.keyring.items:
            if path in items and not self.keyring.locked:
                out[path] = (session, dbus.ByteArray(b""), dbus.ByteArray(secret), "text/plain")
        return dbus.Dictionary(out, signature="o(oayays)")

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"Collections": dbus.Array([DEFAULT], signature="o")}


class Session(dbus.service.Object):
    def __init__(self, path, keyring):
        dbus.service.Object.__init__(self, keyring.bus, path)

    @dbus.service.method("org.freedesktop.Secret.Session")
    def Close(self):
        self.remove_from_connection()


def main():
    folder = sys.argv[1]
    items = []
    if len(sys.argv) > 2:
        with open(sys.argv[2]) as f:
            items = json.load(f)
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    keyring = Keyring.__new__(Keyring)
    keyring.bus = bus
    prompts = [0]

    def new_prompt(action):
        prompts[0] += 1
        path = "%s/prompt/%d" % (BASE, prompts[0])
        Prompt(path, keyring, action)
        return path

    keyring.new_prompt = new_prompt
    Keyring.__init__(keyring, folder, items)
    Service(keyring)
    Collection(keyring, DEFAULT)
    Collection(keyring, ALIAS)
    name = dbus.service.BusName("org.freedesktop.secrets", bus, do_not_queue=True)  # kept: owns it
    open(os.path.join(folder, "ready"), "w").close()
    GLib.timeout_add(50, keyring.poll)
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
