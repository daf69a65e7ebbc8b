#!/usr/bin/python3
"""Devices that do not read their answers, for the output-queue tests.

flood: PINGREQ after PINGREQ (or, with --publish, QoS 1 PUBLISH after PUBLISH) and never
       a read, until the broker ends the connection (prints "closed <bytes sent>", exit 0)
       or the time is up (exit 1); with --bytes it stops sending after that many and
       waits for the end.
slow:  PINGREQs (in the first --ping-rounds) and QoS 1 PUBLISHes interleaved, nothing read until all are written and
       a pause has passed (or the --go-file exists); then every answer must come, in
       the order of the requests
       (prints "ok <answers>", exit 0; otherwise what differed, exit 1).
Both connect with a small receive buffer, so that the broker's answers pile up on the
broker's side rather than in this process's socket.
"""
import argparse
import os
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mqtt_peer import frame, mqtt_str, recv_exact  # noqa: E402


def join(port, client_id):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    var = mqtt_str("MQTT") + bytes([4, 0x82]) + struct.pack(">H", 60)
    s.sendall(frame(0x10, var + mqtt_str(client_id) + mqtt_str("dev-user")))
    ack = recv_exact(s, 4)
    if ack != b"\x20\x02\x00\x00":
        print("connack", ack.hex(), flush=True)
        sys.exit(1)
    return s


def flood(args):
    s = join(args.port, args.client_id)
    s.settimeout(0.2)
    # The broker's end shows as its FIN (or a reset), seen without reading anything.
    ends = select.poll()
    ends.register(s, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
    one = frame(0x32, mqtt_str(args.topic) + b"\x00\x01") if args.publish else b"\xc0\x00"
    chunk = one * (16384 // len(one))
    sent = 0
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        if ends.poll(0):
            print("closed", sent, flush=True)
            return 0
        if args.bytes and sent >= args.bytes:
            ends.poll(200)
            continue
        try:
            sent += s.send(chunk)
        except socket.timeout:
            continue  # the broker is not reading at the moment
        except OSError:
            print("closed", sent, flush=True)
            return 0
    print("open", sent, flush=True)
    return 1


def slow(args):
    s = join(args.port, args.client_id)
    payload = bytes.fromhex(args.hex)
    expected = []
    out = bytearray()
    ping_rounds = args.rounds if args.ping_rounds < 0 else args.ping_rounds
    for i in range(args.rounds):
        if i < ping_rounds:
            out += b"\xc0\x00" * args.pings
            expected += [(0xD0, b"")] * args.pings
        mid = i % 65535 + 1
        out += frame(0x32, mqtt_str(args.topic) + struct.pack(">H", mid) + payload)
        expected.append((0x40, struct.pack(">H", mid)))
    s.settimeout(120)
    s.sendall(out)
    print("sent", len(out), flush=True)
    if args.go_file:
        # Reads once told to (the broker's side saw its answers wait), or after two minutes.
        end = time.monotonic() + 120
        while not os.path.exists(args.go_file) and time.monotonic() < end:
            time.sleep(0.01)
    else:
        time.sleep(args.pause)
    # The broker may still be answering (a slow build, a loaded machine): wait long.
    s.settimeout(120)
    data = bytearray()
    want = sum(2 + len(body) for _, body in expected)
    while len(data) < want:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    pos = 0
    for i, (head, body) in enumerate(expected):
        got = bytes(data[pos:pos + 2 + len(body)])
        if got != bytes([head, len(body)]) + body:
            print("answer", i, "is", got.hex(), "not", (bytes([head, len(body)]) + body).hex(), flush=True)
            return 1
        pos += 2 + len(body)
    print("ok", len(expected), flush=True)
    return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["flood", "slow"])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--client-id", default="unread")
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--rounds", type=int, default=100)
    p.add_argument("--pings", type=int, default=1000)
    p.add_argument("--ping-rounds", type=int, default=-1, help="rounds with PINGREQs (all when negative)")
    p.add_argument("--topic", default="site/5000/19715")
    p.add_argument("--hex", default="")
    p.add_argument("--pause", type=float, default=2)
    p.add_argument("--go-file", default="")
    p.add_argument("--publish", action="store_true")
    p.add_argument("--bytes", type=int, default=0)
    a = p.parse_args()
    return flood(a) if a.mode == "flood" else slow(a)


if __name__ == "__main__":
    sys.exit(main())
