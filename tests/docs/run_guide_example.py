#!/usr/bin/python3
"""Runs the host guide's example: it must start, take every fixture of one AES
device from the device simulator (each acknowledged), and stop by itself.
    run_guide_example.py EXAMPLE DEVICE_SIM FIXTURES_DIR
"""
import json
import os
import random
import socket
import subprocess
import sys

example, sim, fixtures = sys.argv[1:4]
keys = os.path.join(fixtures, "demo_keys.txt")
count = sum(1 for l in open(os.path.join(fixtures, "manifest.txt")) if l.split("#")[0].strip())


def free_port():
    # Below the system's own range, which sockets bound to port 0 and connects take.
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    for _ in range(200):
        port = random.randrange(10000, max(10001, low))
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            s.close()
    sys.exit("no free port")


for attempt in range(3):
    port = free_port()
    host = subprocess.Popen([example, str(port), str(count)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    lines = []
    for line in host.stdout:
        lines.append(line)
        if line.startswith("listening on"):
            break
    if lines and lines[-1].startswith("listening on"):
        break
    out, err = host.communicate(timeout=60)
    if "last error 72" not in err:  # only a port taken meanwhile is worth another try
        sys.exit("example did not start: %r %r" % (lines, err))
else:
    sys.exit("example found no free port")

sim_run = subprocess.run([sim, "once", "--port", str(port), "--id", "demo-aes-01", "--keys", keys,
                          "--answer-timeout", "60000", "--fixtures", fixtures],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=180)
out, err = host.communicate(timeout=120)
text = "".join(lines) + out
events = [json.loads(l) for l in sim_run.stdout.splitlines() if l.startswith("{")]
pubacks = sum(1 for e in events if e.get("event") == "publish" and e.get("puback"))
failures = []
# The example stops at its last alarm, so the simulator sees its connection end.
if pubacks != count:
    failures.append("simulator: %d of %d acknowledged: %s %s" % (pubacks, count, sim_run.stdout, sim_run.stderr))
if host.returncode != 0 or "stopped after %d alarms" % count not in text:
    failures.append("example: exit %d: %s %s" % (host.returncode, text, err))
if "version 01060003" not in text:
    failures.append("example: no version line: %s" % text)
if text.count("alarm from demo-aes-01") != count:
    failures.append("example: not one line per alarm: %s" % text)
for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
