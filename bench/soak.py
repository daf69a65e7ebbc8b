#!/usr/bin/env python3
"""The soak: the library (build/bench/soak_host) serving well-behaved devices for a while.

    bench/soak.py [--minutes 10] [--devices 2000] [--rate 200] [--build build] [--quiet]

Devices publish QoS 1 alarms at a steady rate over all of them (one unacknowledged at
a time), and each reconnects after a lifetime of 20 to 90 s (reconnect churn).
Hostile peers come in rotation: PINGREQ floods, announced 64 KiB CONNECTs that never
finish, malformed remaining lengths, half-open connections, and a trickle of one byte a
second. The host stops and starts its listener every minute and samples its resident
memory, descriptors and threads each second. At the end every device's acknowledged
alarms are compared with what the host delivered for it, and the slopes of the samples
after the warm-up (the first fifth of the run) are printed, and those of its second half.
With --quiet there are no hostile peers and no stops: what steady service alone does.
"""

import argparse
import asyncio
import os
import random
import socket
import struct
import subprocess
import sys
import tempfile
import time

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

KEY = "00112233445566778899aabbccddeeff"
IV = "0f0e0d0c0b0a09080706050403020100"
TOPIC = "a/5000/19715"
EVENT = b'{"eventType":"linedetection","channelID":1}'


def encode_length(n):
    out = bytearray()
    while True:
        b = n % 128
        n //= 128
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def text(s):
    b = s.encode()
    return struct.pack(">H", len(b)) + b


def connect_frame(client_id, keep_alive=60):
    body = text("MQTT") + bytes([4, 0x82]) + struct.pack(">H", keep_alive) + text(client_id) + text(client_id)
    return bytes([0x10]) + encode_length(len(body)) + body


def publish_frame(payload, pid):
    body = text(TOPIC) + struct.pack(">H", pid) + payload
    return bytes([0x32]) + encode_length(len(body)) + body


def encrypted_event():
    padder = padding.PKCS7(128).padder()
    plain = padder.update(EVENT) + padder.finalize()
    enc = Cipher(algorithms.AES(bytes.fromhex(KEY)), modes.CBC(bytes.fromhex(IV))).encryptor()
    return enc.update(plain) + enc.finalize()


async def read_frame(reader):
    first = (await reader.readexactly(1))[0]
    length, mult = 0, 1
    while True:
        b = (await reader.readexactly(1))[0]
        length += (b & 0x7F) * mult
        mult *= 128
        if not b & 0x80:
            break
    return first, await reader.readexactly(length)


class Device:
    def __init__(self, ident):
        self.ident = ident
        self.acked = 0
        self.published = 0
        self.connects = 0
        self.failures = 0


async def run_device(dev, port, interval, end, payload):
    pid = 0
    await asyncio.sleep(random.uniform(0, interval))
    while time.time() < end:
        writer = None
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 10)
            writer.write(connect_frame(dev.ident))
            await writer.drain()
            first, body = await asyncio.wait_for(read_frame(reader), 10)
            if first != 0x20 or body[1] != 0:
                raise ConnectionError("refused")
            dev.connects += 1
            life_end = min(end, time.time() + random.uniform(20, 90))
            while time.time() < life_end:
                pid = pid % 65535 + 1
                writer.write(publish_frame(payload, pid))
                await writer.drain()
                dev.published += 1
                while True:
                    first, body = await asyncio.wait_for(read_frame(reader), 30)
                    if first >> 4 == 4 and struct.unpack(">H", body[:2])[0] == pid:
                        dev.acked += 1
                        break
                await asyncio.sleep(interval * random.uniform(0.5, 1.5))
            writer.write(bytes([0xE0, 0]))  # DISCONNECT: churn
            await writer.drain()
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, ConnectionError, IndexError):
            dev.failures += 1
            await asyncio.sleep(random.uniform(0.5, 2))
        finally:
            if writer is not None:
                writer.close()


async def hostile(kind, port, seconds, ident):
    """One hostile peer of the given kind for about the given time."""
    end = time.time() + seconds
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
    except OSError:
        return
    try:
        if kind == "pingflood":
            writer.write(connect_frame(ident))  # a keyed device that floods once connected
            ping = bytes([0xC0, 0]) * 4096
            while time.time() < end:
                writer.write(ping)
                await writer.drain()
        elif kind == "bigconnect":
            writer.write(bytes([0x10]) + encode_length(65536) + b"\0" * 32768)
            await writer.drain()
            await asyncio.sleep(seconds)
        elif kind == "malformed":
            writer.write(bytes([0x30, 0x80, 0x80, 0x80, 0x80]))
            await writer.drain()
            await asyncio.sleep(seconds)
        elif kind == "halfopen":
            await asyncio.sleep(seconds)
        elif kind == "trickle":
            frame = connect_frame("soak-trickle")
            for b in frame:
                if time.time() >= end:
                    break
                writer.write(bytes([b]))
                await writer.drain()
                await asyncio.sleep(1)
    except (OSError, ConnectionError):
        pass
    finally:
        writer.close()


async def hostile_rotation(port, end, counts, first_id):
    kinds = ["pingflood", "bigconnect", "malformed", "halfopen", "trickle"]
    i = 0
    while time.time() < end - 5:
        kind = kinds[i % len(kinds)]
        counts[kind] = counts.get(kind, 0) + 20
        await asyncio.gather(*(hostile(kind, port, 4, "soak-%d" % (first_id + j)) for j in range(20)))
        i += 1
        await asyncio.sleep(1)


async def soak(args, port):
    payload = encrypted_event()
    devices = [Device("soak-%d" % i) for i in range(args.devices)]
    interval = args.devices / args.rate
    end = time.time() + args.minutes * 60
    counts = {}
    tasks = [run_device(d, port, interval, end, payload) for d in devices]
    if not args.quiet:
        tasks.append(hostile_rotation(port, end, counts, args.devices))
    await asyncio.gather(*tasks)
    return devices, counts


def slope(points):
    """Least-squares slope of (t, v) points, per minute."""
    n = len(points)
    if n < 2:
        return 0.0
    mt = sum(t for t, _ in points) / n
    mv = sum(v for _, v in points) / n
    den = sum((t - mt) ** 2 for t, _ in points)
    return 60 * sum((t - mt) * (v - mv) for t, v in points) / den if den else 0.0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--devices", type=int, default=2000)
    ap.add_argument("--rate", type=float, default=200, help="alarms per second over all devices")
    ap.add_argument("--cycle", type=int, default=60, help="seconds between StopListen/StartListen")
    ap.add_argument("--build", default="build")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--quiet", action="store_true", help="no hostile peers and no StopListen/StartListen")
    args = ap.parse_args()
    if args.quiet:
        args.cycle = 0
    host = os.path.join(args.build, "bench", "soak_host")
    if not os.access(host, os.X_OK):
        sys.exit("%s is not built" % host)
    port = args.port
    if port == 0:
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = tempfile.mkdtemp(prefix="soak-")
    stop_file, out_file = os.path.join(work, "stop"), os.path.join(work, "host.txt")
    proc = subprocess.Popen([host, "--port", str(port), "--devices", str(args.devices), "--prefix", "soak-",
                             "--key", KEY, "--iv", IV, "--cycle", str(args.cycle), "--stop-file", stop_file,
                             "--out", out_file], stdout=subprocess.PIPE, text=True)
    if not proc.stdout.readline().startswith("LISTENING"):
        sys.exit("soak_host did not start")
    t0 = time.time()
    devices, hostile_counts = asyncio.run(soak(args, port))
    time.sleep(2)
    open(stop_file, "w").close()
    proc.wait(timeout=120)
    delivered, samples, stops = {}, [], []
    for line in open(out_file):
        f = line.split()
        if f[0] == "DELIVERED":
            delivered[f[1]] = int(f[2])
        elif f[0] == "SAMPLE":
            samples.append((float(f[1]), int(f[2]), int(f[3]), int(f[4])))
        elif f[0] == "STOP":
            stops.append(float(f[2]))
    acked = sum(d.acked for d in devices)
    lost = [d.ident for d in devices if d.acked > delivered.get(d.ident, 0)]
    unconfirmed = [d.ident for d in devices if d.acked < delivered.get(d.ident, 0)]
    print("soak: %.1f min, %d devices, %d hostile peers %s" % ((time.time() - t0) / 60, len(devices),
                                                             sum(hostile_counts.values()), hostile_counts))
    print("alarms: published %d, acknowledged %d, delivered %d; connects %d, failed connections %d" %
          (sum(d.published for d in devices), acked, sum(delivered.values()), sum(d.connects for d in devices),
           sum(d.failures for d in devices)))
    print("devices with acknowledged > delivered (lost): %d; delivered > acknowledged (PUBACK never seen): %d" %
          (len(lost), len(unconfirmed)))
    if stops:
        print("StopListen: %d stops, longest %.0f ms" % (len(stops), max(stops)))
    warm = [s for s in samples if s[0] >= samples[-1][0] / 5] if samples else []
    if warm:
        for name, idx in (("rss_kib", 1), ("fds", 2), ("threads", 3)):
            vals = [s[idx] for s in warm]
            half = [(s[0], s[idx]) for s in samples if s[0] >= samples[-1][0] / 2]
            print("%-8s after warm-up: min %d max %d last %d, slope %+.2f per minute (second half %+.2f)" %
                  (name, min(vals), max(vals), vals[-1], slope([(s[0], s[idx]) for s in warm]), slope(half)))
    return 1 if lost else 0


if __name__ == "__main__":
    sys.exit(main())
