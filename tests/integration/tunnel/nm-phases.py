"""The phases of each VPN activation in NetworkManager's log (debug level for the VPN domain):
for every activation, the connection's name, the seconds spent in each VPN state, how much of
the L2TP plugin's 10 s Connect budget it used (the time in the state "connect") and how it
ended. Printed one line per activation; a figure, never a verdict.

  /usr/bin/python3 nm-phases.py NM_LOG
"""
import re
import sys

LINE = re.compile(r'\[(\d+\.\d+)\] vpn\[(0x[0-9a-f]+),[^,]*,"([^"]*)"\]: (.*)$')
STATE = re.compile(r"set state: (\S+) \(was (\S+)\)")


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
                activations[key] = {"name": name, "start": when,
                                    "state": "waiting", "since": when, "phases": [],
                                    "end": None, "timeout": False}
                order.append(activations[key])
                continue
            act = activations.get(key)
            if act is None:
                continue
            if "Timeout was reached" in what:
                act["timeout"] = True
            state = STATE.search(what)
            if state:
                act["phases"].append((act["state"], when - act["since"]))
                act["state"], act["since"] = state[1], when
                if state[1] in ("activated", "failed", "disconnected"):
                    act["end"] = state[1]
    for act in order:
        phases = ", ".join("%s %.1f s" % (s, t) for s, t in act["phases"] if t >= 0.05)
        budget = sum(t for s, t in act["phases"] if s == "connect")
        print("%s: Connect budget used %.1f of 10 s%s; ended %s; phases: %s"
              % (act["name"], budget, " (NetworkManager's time-out)" if act["timeout"] else "",
                 act["end"] or "not yet", phases))


if __name__ == "__main__":
    main(sys.argv[1])
