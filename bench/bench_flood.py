#!/usr/bin/python3
"""PINGREQ floods beside mosquitto: the same flooders, the same well-behaved load.

For each broker (ours: the example host; mosquitto), the well-behaved load runs once
alone and once while F connections flood PINGREQ (reading their answers, or not);
meanwhile new devices connect and publish one QoS 1 alarm each. Prints per broker:
the load's PUBACK p50/p99 unloaded and flooded, the slowest new device's CONNACK and
PUBACK times, the broker's cores during the flood, its connections before the stop (the
load's devices have left by then: the flooders still connected), and for ours the
StopListen time with the flood running. Figures are measured, never asserted.

  bench/bench_flood.py [--build build] [--flooders 80] [--no-read] [--seconds 10]
"""
import argparse
import json
import os
import selectors
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench_suite  # noqa: E402
from bench_suite import KEY, IV, Broker, last_json, wait_file  # noqa: E402


def mqtt_str(s):
    s = s.encode() if isinstance(s, str) else s
    return struct.pack(">H", len(s)) + s


def frame(header, body):
    out, n = bytearray([header]), len(body)
    while True:
        b, n = n & 0x7F, n >> 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out) + body


def connect_frame(client_id):
    var = mqtt_str("MQTT") + bytes([4, 0x82]) + struct.pack(">H", 60)
    return frame(0x10, var + mqtt_str(client_id) + mqtt_str("bench-user"))


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise OSError("closed")
        data += chunk
    return data


def join(port, client_id, timeout=30):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(connect_frame(client_id))
    if recv_exact(s, 4) != b"\x20\x02\x00\x00":
        raise OSError("refused")
    return s


def flooder(port, first, count, read, seconds):
    """count connections flooding PINGREQ until the time is up or the broker ends them all."""
    sel = selectors.DefaultSelector()
    socks = []
    for i in range(count):
        s = join(port, "bench-%d" % (first + i))
        s.setblocking(False)
        socks.append(s)
        sel.register(s, selectors.EVENT_WRITE | (selectors.EVENT_READ if read else 0))
    open_socks = set(socks)
    chunk = b"\xc0\x00" * 4096
    end = time.monotonic() + seconds
    print("flooding", flush=True)
    while time.monotonic() < end and open_socks:
        for key, ev in sel.select(0.2):
            s = key.fileobj
            try:
                if ev & selectors.EVENT_READ and not s.recv(65536):
                    raise OSError("closed")
                if ev & selectors.EVENT_WRITE:
                    s.send(chunk)
            except BlockingIOError:
                pass
            except OSError:
                sel.unregister(s)
                open_socks.discard(s)


def cipher_payload():
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    plain = b'{"EventType":"bench-probe"}'
    p = padding.PKCS7(128).padder()
    data = p.update(plain) + p.finalize()
    e = Cipher(algorithms.AES(bytes.fromhex(KEY)), modes.CBC(bytes.fromhex(IV))).encryptor()
    return e.update(data) + e.finalize()


def probe(port, client_id, payload):
    """Seconds to CONNACK and from PUBLISH to PUBACK for one new device (None: not served in 30 s)."""
    t0 = time.monotonic()
    try:
        s = join(port, client_id)
        t1 = time.monotonic()
        s.sendall(frame(0x32, mqtt_str("site/5000/19715") + b"\x00\x07" + payload))
        ok = recv_exact(s, 4) == b"\x40\x02\x00\x07"
        t2 = time.monotonic()
        s.close()
        return (t1 - t0, t2 - t1) if ok else None
    except OSError:
        return None


def load(args, port, seconds):
    extra = ["--connections", str(args.devices), "--payload", args.payload, "--duration", str(seconds),
             "--rate", str(args.rate)]
    return bench_suite.sim(args, port, extra)


def run(args, work, kind):
    total = args.flooders + args.devices + args.probes + 10
    b = Broker(kind, args, work, total)
    row = {"broker": kind}
    quiet = load(args, b.port, args.seconds)
    row["p50_us_alone"], row["p99_us_alone"] = quiet.get("p50_us"), quiet.get("p99_us")
    # Flooders take ids after the load's devices; a few processes, so that they flood hard.
    procs, per = [], max(1, args.flooders // args.flood_procs)
    first = args.devices
    left = args.flooders
    while left > 0:
        n = min(per, left)
        cmd = [sys.executable, os.path.abspath(__file__), "--role", "flooder", "--port", str(b.port), "--first",
               str(first), "--count", str(n), "--seconds", str(args.seconds * 3 + 30)]
        if args.no_read:
            cmd.append("--no-read")
        procs.append(subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True))
        first += n
        left -= n
    for p in procs:
        p.stdout.readline()  # "flooding"
    time.sleep(1)
    c0, t0 = b.cpu(), time.monotonic()
    sim = subprocess.Popen(
        [args.sim, "load", "--port", str(b.port), "--cipher", "aes", "--key", KEY, "--iv", IV, "--threads",
         str(args.sim_threads), "--source-ips", "8", "--connections", str(args.devices), "--payload", args.payload,
         "--duration", str(args.seconds), "--rate", str(args.rate), "--id", "bench-"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    payload = cipher_payload()
    probes = []
    for i in range(args.probes):
        probes.append(probe(b.port, "bench-%d" % (first + i), payload))
        time.sleep(max(0.0, args.seconds / args.probes - 0.05))
    out, _ = sim.communicate(timeout=900)
    flooded = last_json(out)
    row["cores_flooded"] = round((b.cpu() - c0) / (time.monotonic() - t0), 2)
    row["p50_us_flooded"], row["p99_us_flooded"] = flooded.get("p50_us"), flooded.get("p99_us")
    row["acked_flooded"] = flooded.get("acked")
    served = [p for p in probes if p is not None]
    row["new_devices_served"] = "%d/%d" % (len(served), len(probes))
    row["max_connack_s"] = round(max(p[0] for p in served), 3) if served else None
    row["max_puback_s"] = round(max(p[1] for p in served), 3) if served else None
    # Flooders still connected (the broker's established connections less the load's).
    ss = subprocess.run(["ss", "-Htn", "state", "established", "( sport = :%d )" % b.port],
                        stdout=subprocess.PIPE, text=True)
    row["connections_before_stop"] = len([x for x in ss.stdout.splitlines() if x.strip()])
    # The broker stops with the flood still running (ours reports its StopListen time).
    res = b.stop()
    if kind == "ours":
        row["stop_listen_ms"] = res.get("stop_listen_ms")
    for p in procs:
        try:
            p.communicate(timeout=args.seconds * 3 + 60)
        except subprocess.TimeoutExpired:
            p.kill()
    return row


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--role", default="bench")
    ap.add_argument("--build", default=os.path.join(bench_suite.ROOT, "build"))
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--first", type=int, default=0)
    ap.add_argument("--count", type=int, default=0)
    ap.add_argument("--flooders", type=int, default=80)
    ap.add_argument("--flood-procs", type=int, default=8)
    ap.add_argument("--no-read", action="store_true", help="flooders never read their answers")
    ap.add_argument("--devices", type=int, default=100, help="well-behaved devices")
    ap.add_argument("--rate", type=int, default=500, help="their alarms per second, all together")
    ap.add_argument("--probes", type=int, default=10, help="new devices during the flood")
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--sim-threads", type=int, default=2)
    ap.add_argument("--brokers", default="ours,mosquitto")
    args = ap.parse_args()
    if args.role == "flooder":
        flooder(args.port, args.first, args.count, not args.no_read, args.seconds)
        return 0
    args.host = os.path.join(args.build, "tools", "example_host", "example_host")
    args.sim = os.path.join(args.build, "tools", "device_sim", "device_sim")
    args.mosquitto = "/usr/sbin/mosquitto"
    with tempfile.TemporaryDirectory(prefix="bench-flood-") as work:
        subprocess.run([sys.executable, os.path.join(bench_suite.ROOT, "tools", "fixtures", "make_fixtures.py"),
                        "--bench", work], check=True, stdout=subprocess.DEVNULL)
        args.payload = os.path.join(work, "event_1k.xml")
        print("load average before:", open("/proc/loadavg").read().split()[:3], flush=True)
        for kind in args.brokers.split(","):
            print(json.dumps(run(args, work, kind)), flush=True)
        print("load average after:", open("/proc/loadavg").read().split()[:3], flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
