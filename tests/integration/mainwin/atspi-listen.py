#!/usr/bin/python3
"""Writes the AT-SPI events a screen reader receives, one JSON object a line, to a file.

    atspi-listen.py OUTPUT

Every line carries the event's type, detail1, detail2, any_data (as text) and the source's
name and role. "ready" is written once the listeners are registered. Runs until SIGTERM.
"""
import json
import signal
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

EVENTS = [
    "object:text-changed",
    "object:text-caret-moved",
    "object:state-changed",
    "object:property-change:accessible-name",
    "object:property-change:accessible-description",
    "object:children-changed",
    "object:announcement",
    "window:activate",
    "window:create",
    "focus:",
]


def main():
    out = open(sys.argv[1], "a", buffering=1, encoding="utf-8")

    def text(value):
        if value is None:
            return ""
        if isinstance(value, (str, int, float, bool)):
            return str(value)
        try:
            return value.get_name() or ""
        except Exception:  # an accessible that went away, or another kind of value
            return repr(value)

    def on_event(event):
        try:
            source = event.source
            name = source.get_name() if source else ""
            role = source.get_role_name() if source else ""
        except Exception:
            name, role = "", ""
        out.write(json.dumps({
            "type": event.type,
            "detail1": event.detail1,
            "detail2": event.detail2,
            "data": text(event.any_data),
            "name": name or "",
            "role": role or "",
        }) + "\n")

    listener = Atspi.EventListener.new(on_event)
    for kind in EVENTS:
        listener.register(kind)
    out.write(json.dumps({"type": "ready"}) + "\n")
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
