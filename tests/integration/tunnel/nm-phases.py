"""The phases of each VPN activation in NetworkManager's log (debug level for the VPN domain):
for every activation, the connection's name, how much of NetworkManager's 10 s for the L2TP
plugin's Connect call it used (IPsec comes up inside it), the time from there to the PPP link's
IPv4 configuration (L2TP and PPP), the rest up to "activated", and how it ended. Printed one line
per activation; a figure, never a verdict.

  /usr/bin/python3 nm-phases.py NM_LOG
"""
import re
import sys

LINE = re.compile(r'\[(\d+\.\d+)\] vpn\[(0x[0-9a-f]+),[^,]*,"([^"]*)"[^\]]*\]: (.*)$')
STATE = re.compile(r"set state: (\S+) \(was (\S+)\)")


def seconds(start, end):
    return "%.1f s" % (end - start) if start is not None and end is not None else "-"


def main(path):
    activations = {}
    order = []
    with open(path, encoding="utf-8", errors="replace") as log:
        for text in log:
            match = LINE.search(text)
            if not match:
                continue
            when, key, name, what = float(match[1]), match[2], match[3], match[4]
            if what.startswith("starting ") and not what.startswith("starting:"):
                # A new activation may reuse the address of an ended one.
                activations[key] = {"name": name, "start": when, "connect": None,
                                    "returned": None, "config": None, "activated": None,
                                    "end": None, "timeout": False}
                order.append(activations[key])
                continue
            act = activations.get(key)
            if act is None or act["end"] is not None:
                continue
            if "Timeout was reached" in what:
                act["timeout"] = True
            elif "dbus: state changed: starting" in what and act["returned"] is None:
                act["returned"] = when  # the plugin's Connect call returned
            elif "config4: reply received" in what and act["config"] is None:
                act["config"] = when
            state = STATE.search(what)
            if not state:
                continue
            if state[1] == "connect":
                act["connect"] = when
            elif state[1] == "activated":
                act["activated"] = when
                act["end"] = "activated"
            elif state[1] in ("failed", "disconnected"):
                act["end"] = state[1]
                if act["returned"] is None and act["connect"] is not None:
                    act["returned"] = when
    for act in order:
        print("%s: %s; Connect call %s of 10 s%s, then L2TP and PPP %s, then %s to activated"
              % (act["name"], act["end"] or "not ended", seconds(act["connect"], act["returned"]),
                 " (NetworkManager's time-out)" if act["timeout"] else "",
                 seconds(act["returned"], act["config"]),
                 seconds(act["config"], act["activated"])))


if __name__ == "__main__":
    main(sys.argv[1])
