#!/usr/bin/python3
"""The tools refuse bad input: exit status 2 and a message that names the option
and the reason. Each tool has a table of cases; a few cases need a busy port, a
missing or empty file, which the test makes.
    tool_refusals.py EXAMPLE_HOST DEVICE_SIM IMPAIR_RELAY
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

HOST, SIM, RELAY = sys.argv[1:4]
failures = []


def run(argv, timeout=120):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)


def expect_refusal(tool, args, *needles):
    r = run([tool] + args)
    what = "%s %s" % (os.path.basename(tool), " ".join(args))
    if r.returncode != 2:
        failures.append("%s: exit %d, not 2 (stderr %r)" % (what, r.returncode, r.stderr))
    for n in needles:
        if n not in r.stderr:
            failures.append("%s: stderr %r lacks %r" % (what, r.stderr, n))
    if '"event":"listening"' in r.stdout:
        failures.append("%s: started although refused" % what)


work = tempfile.mkdtemp(prefix="tool-refusals-")
empty = os.path.join(work, "empty.bin")
open(empty, "w").close()
bad_keys = os.path.join(work, "bad_keys.txt")
with open(bad_keys, "w") as f:
    f.write("dev-1 aes 00112233\n")
missing = os.path.join(work, "missing", "file.txt")
no_such = os.strerror(2)  # the system's text for ENOENT

# A TCP and a UDP port held by this test, so that the tools find them in use.
busy_tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
busy_tcp.bind(("127.0.0.1", 0))
busy_tcp.listen(1)
busy_udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
busy_udp.bind(("127.0.0.1", 0))
in_use = os.strerror(98)  # EADDRINUSE

HOST_CASES = [
    (["--ip", "999.1.1.1"], "--ip", "'999.1.1.1' is not a numeric IPv4 or IPv6 address"),
    (["--ip", "localhost"], "--ip", "not a numeric"),
    (["--ip", ""], "--ip", "not a numeric"),
    (["--port", "--duration", "1"], "--port needs a value"),
    (["--port"], "--port needs a value"),
    (["--port", "0"], "--port", "outside 1..65535"),
    (["--port", "65536"], "--port", "outside 1..65535"),
    (["--port", "80x"], "--port", "not a whole number"),
    (["--port", "-1"], "--port", "not a whole number"),
    (["--log-level", "4"], "--log-level", "outside 1..3"),
    (["--log-level", "0"], "--log-level", "outside 1..3"),
    (["--alarm-threads", "0"], "--alarm-threads", "outside 1..255"),
    (["--alarm-threads", "256"], "--alarm-threads", "outside 1..255"),
    (["--server-link-threads", "257"], "--server-link-threads", "outside 1..256"),
    (["--picture-separate", "3"], "--picture-separate", "outside 0..2"),
    (["--timeout", "901"], "--timeout", "outside 0..900"),
    (["--excerpt", "1048577"], "--excerpt", "outside 0..1048576"),
    (["--stop-after", "0"], "--stop-after", "outside 1.."),
    (["--duration", "0"], "--duration", "above 0"),
    (["--duration", "soon"], "--duration", "'soon'"),
    (["--keys", missing], "--keys", missing, no_such),
    (["--keys", bad_keys], "--keys", bad_keys + ":1", "expected DEVICE-ID"),
    (["--save-pictures", missing], "--save-pictures", missing, no_such),
    (["--save-pictures", empty], "--save-pictures", "is not a directory"),
    (["--log-dir", empty], "--log-dir", "is not a directory"),
    (["--ready-file", missing], "--ready-file", missing + ".tmp", no_such),
    (["--frobnicate", "1"], "--frobnicate", "unknown option"),
    (["stray"], "stray", "not an option"),
    (["--port", str(busy_tcp.getsockname()[1])], "last error 72", "address in use", in_use),
]

SIM_CASES = [
    (["once", "--host", "999.0.0.1", "--fixtures", work], "--host", "'999.0.0.1' is not an IPv4 or IPv6 address"),
    (["once", "--port", "0"], "--port", "outside 1..65535"),
    (["once", "--port", "--qos", "1"], "--port needs a value"),
    (["once", "--qos", "3"], "--qos", "outside 0..2"),
    (["once", "--keepalive", "0"], "--keepalive", "outside 1..65535"),
    (["once", "--answer-timeout", "0"], "--answer-timeout", "outside 1..3600000"),
    (["once", "--nodelay", "2"], "--nodelay", "outside 0..1"),
    (["load", "--connections", "0"], "--connections", "outside 1..1000000"),
    (["load", "--inflight", "65536"], "--inflight", "outside 1..65535"),
    (["load", "--source-ips", "255"], "--source-ips", "outside 1..254"),
    (["load", "--rate", "-1"], "--rate", "outside 0.."),
    (["load", "--duration", "x"], "--duration", "'x' is not a number"),
    (["load"], "--payload", "load mode needs --payload FILE"),
    (["load", "--payload", missing], "--payload", missing, no_such),
    (["load", "--payload", empty], "--payload", empty, "the file is empty"),
    (["once", "--fixtures", os.path.join(work, "missing")], "--fixtures",
     os.path.join(work, "missing", "manifest.txt"), no_such),
    (["once", "--keys", missing, "--fixtures", work], "--keys", missing, no_such),
    (["once", "--keys", bad_keys, "--expect-close"], bad_keys + ":1", "expected DEVICE-ID"),
    (["once", "--cipher", "des", "--key", "00" * 16], "--cipher", "'des' is not aes, sm4, raw or none"),
    (["once", "--cipher", "aes", "--key", "0011"], "--key", "32 hexadecimal digits"),
    (["once", "--bogus", "1"], "--bogus", "unknown option"),
    (["twice"], "twice", "not a mode"),
]

T = ["--target", "127.0.0.1:9"]
RELAY_CASES = [
    (["--listen", "999.0.0.1:17555"] + T, "--listen", "'999.0.0.1' is not an IPv4 address"),
    (["--listen", "127.0.0.1"] + T, "--listen", "is not IP:PORT"),
    (["--listen", "127.0.0.1:65536"] + T, "--listen port", "outside 0..65535"),
    (["--target", "127.0.0.1:0"], "--target port", "outside 1..65535"),
    (["--target", "example:9"], "--target", "not an IPv4 address"),
    (["--listen", "127.0.0.1:0"], "--target", "required"),
    (T + ["--loss", "abc"], "--loss", "'abc' is not a number (0..1)"),
    (T + ["--loss", "2"], "--loss", "'2' is outside 0..1"),
    (T + ["--down-loss", "-0.5"], "--down-loss", "outside 0..1"),
    (T + ["--burst", "0.1,0.2"], "--burst", "needs 3 comma-separated values"),
    (T + ["--burst", "0.1,0.2,7"], "--burst", "'7' is outside 0..1"),
    (T + ["--delay", "-5"], "--delay", "'-5' is outside 0..600000"),
    (T + ["--jitter", "600001"], "--jitter", "outside 0..600000"),
    (T + ["--reorder", "0.5"], "--reorder", "needs 2 comma-separated values"),
    (T + ["--dup", "1.5"], "--dup", "outside 0..1"),
    (T + ["--drop", "0"], "--drop", "outside 1.."),
    (T + ["--drop", "3,x"], "--drop", "'x' is not a whole number"),
    (T + ["--seed", "x"], "--seed", "not a whole number"),
    (T + ["--loss"], "--loss", "needs a value"),
    (T + ["--frob", "1"], "--frob", "unknown option"),
    (["--listen", "127.0.0.1:%d" % busy_udp.getsockname()[1]] + T, "--listen", "address in use", in_use),
]

for tool, cases in ((HOST, HOST_CASES), (SIM, SIM_CASES), (RELAY, RELAY_CASES)):
    for case in cases:
        expect_refusal(tool, case[0], *case[1:])

# Help is a success on stdout; the relay's names every option.
for tool in (HOST, SIM, RELAY):
    r = run([tool, "--help"])
    if r.returncode != 0 or "usage:" not in r.stdout:
        failures.append("%s --help: exit %d, stdout %r" % (tool, r.returncode, r.stdout[:200]))
relay_help = run([RELAY, "--help"]).stdout
for o in ("listen", "target", "seed", "loss", "burst", "delay", "jitter", "reorder", "dup", "drop"):
    if "--" + o not in relay_help or "--down-" + o not in relay_help and o not in ("listen", "target", "seed"):
        failures.append("impair_relay --help does not document --%s (and its down- twin)" % o)

# A good listen address is bound as given, never as the any-address.
p = subprocess.Popen([RELAY, "--listen", "127.0.0.2:0"] + T, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
try:
    first = p.stdout.readline()  # "impair_relay: 127.0.0.2:PORT -> 127.0.0.1:9"
    port = int(first.split()[1].rsplit(":", 1)[1])
    rows = [l.split() for l in open("/proc/net/udp").read().splitlines()[1:]]
    local = [r[1] for r in rows if int(r[1].split(":")[1], 16) == port]
    if "0200007F:%04X" % port not in local:
        failures.append("relay on 127.0.0.2:%d is bound as %s" % (port, local))
finally:
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=60)
if p.returncode != 0 or "up: in 0" not in out:
    failures.append("relay stop: exit %d, stdout %r, stderr %r" % (p.returncode, out, err))

busy_tcp.close()
busy_udp.close()
for f in failures:
    print("FAIL:", f)
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
