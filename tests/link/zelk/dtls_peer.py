#!/usr/bin/python3
"""UDP peers of the packet-quality server-link tests.

udp PORT:           sends a 40-byte and a 0-byte datagram, prints its own port, then
                    the reply it gets (hex), or TIMEOUT.
hellos PORT N VER:  sends N ClientHellos without a cookie and N with a forged cookie
                    (from several sockets) and prints how many HelloVerifyRequests came
                    back, whether each echoed the record sequence, and the cookie lengths.
"""
import os
import socket
import struct
import sys


def client_hello(seq, cookie=b"", version=0xFEFD):
    body = struct.pack(">H", version) + os.urandom(32) + b"\x00"
    body += bytes([len(cookie)]) + cookie
    suites = struct.pack(">HH", 0xC02B, 0xC02F)
    body += struct.pack(">H", len(suites)) + suites + b"\x01\x00"
    hs = bytes([1]) + len(body).to_bytes(3, "big") + struct.pack(">H", 0)
    hs += (0).to_bytes(3, "big") + len(body).to_bytes(3, "big") + body
    rec = bytes([22]) + struct.pack(">H", 0xFEFF) + b"\x00\x00" + seq.to_bytes(6, "big")
    return rec + struct.pack(">H", len(hs)) + hs


def parse_hvr(d):
    if len(d) < 13 + 12 + 3 or d[0] != 22 or d[13] != 3:
        return None
    seq = int.from_bytes(d[5:11], "big")
    body = d[25:]
    return seq, struct.unpack(">H", d[1:3])[0], struct.unpack(">H", body[0:2])[0], body[3:3 + body[2]]


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    dst = ("127.0.0.1", port)
    if mode == "udp":
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        print(s.getsockname()[1], flush=True)
        s.sendto(bytes(range(40)), dst)
        s.sendto(b"", dst)
        s.settimeout(5)
        try:
            print(s.recv(2048).hex(), flush=True)
        except socket.timeout:
            print("TIMEOUT", flush=True)
        return
    if mode == "hellos":
        n, version = int(sys.argv[3]), int(sys.argv[4], 16)
        socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(8)]
        for s in socks:
            s.bind(("127.0.0.1", 0))
            s.setblocking(False)
        sent = 0
        for i in range(n):
            socks[i % 8].sendto(client_hello(1000 + i, b"", version), dst)
            socks[(i + 3) % 8].sendto(client_hello(5000 + i, os.urandom(20), version), dst)
            sent += 2
        import select
        got, echoed, lens, versions = 0, 0, set(), set()
        seqs = set(range(1000, 1000 + n)) | set(range(5000, 5000 + n))
        while True:
            r, _, _ = select.select(socks, [], [], 1.0)
            if not r:
                break
            for s in r:
                while True:
                    try:
                        d = s.recv(2048)
                    except BlockingIOError:
                        break
                    h = parse_hvr(d)
                    if h is None:
                        continue
                    got += 1
                    echoed += h[0] in seqs
                    lens.add(len(h[3]))
                    versions.add("%04x/%04x" % (h[1], h[2]))
        print("sent=%d hvr=%d echoed=%d cookie=%s versions=%s" % (sent, got, echoed, sorted(lens), sorted(versions)),
              flush=True)
        return
    sys.exit("unknown mode")


if __name__ == "__main__":
    main()
