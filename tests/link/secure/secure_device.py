# A device speaking the secure exchange over raw UDP, written from the packet
# layouts alone: suite hello, RSA-wrapped AES link key, then AES-128-ECB commands.
#
#   secure_device.py HOST PORT [options]
#     --bind IP          local address (default 127.0.0.1)
#     --lport PORT       local port (default any)
#     --token TEXT       device token carried in every command head
#     --send HEX         content of one command (repeatable), sent in order
#     --record           ask for the command record ahead of each content
#     --expect N         commands from the server to wait for after sending
#     --plain HEX        a plain datagram sent before the exchange
#     --timeout MS       per answer (default 5000)
#     --rudp             carry every packet as a message of a reliable-UDP ("RUDP",
#                        version 2) connection instead of a bare datagram
#
# Prints one line per step: "SUITE <answer length> <status> <w1> <w2> <w3>",
# "KEY <answer length> <status>", "SENT <n>" and, per server command,
# "RECV <command> <sequence> <content hex> <token>" (token "-" when none).
# Exit status 1 on a time-out or a malformed answer.
import argparse
import os
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HEAD = 52


def ecb(key, data, encrypt):
    c = Cipher(algorithms.AES(key), modes.ECB())
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def hello(kind, words=(1, 1, 1)):
    return b'QJSC' + struct.pack('>HBB3I', 36, 0, kind, *words) + bytes(16)


def command(key, content, cmd, seq, token, record):
    # Content zero-padded to whole blocks, a whole block more when already aligned.
    body = content + bytes((len(content) // 16 + 1) * 16 - len(content)) if content else b''
    body = ecb(key, body, True) if body else b''
    tok = ecb(key, token.encode().ljust(16, b'\0')[:16], True) if token else bytes(16)
    head = b'QJBD' + struct.pack('>II', HEAD + len(body), len(content))
    head += bytes([HEAD, 4, 1 if record else 0, 0]) + struct.pack('>II', seq, 0)
    head += struct.pack('>II', cmd, 0) + tok + bytes(4)
    return head + body


class RawUdp:
    def __init__(self, s, peer):
        self.s, self.peer = s, peer

    def send(self, data):
        self.s.sendto(data, self.peer)

    def recv(self):
        return self.s.recvfrom(65536)[0]


class Rudp:
    """One connecting RUDP session, written from the packet layouts: INIT / INIT_ACK, DATA
    with the 28-byte header (messages of one unit), ACK of every DATA taken, FIN."""
    UNIT = 1438
    ME = 1

    def __init__(self, s, peer, timeout):
        self.s, self.peer, self.timeout = s, peer, timeout
        self.code = int(time.time() * 1000) & 0xFFFFFFFF or 1
        self.seq = 0            # next sequence to send
        self.need = 0           # next sequence expected
        self.highest = 0
        self.acked = -1         # peer's cumulative acknowledgement
        self.inbox = []
        self.frags = b''
        init = b'RUDP' + bytes([12, (2 << 6) | 1]) + struct.pack('>HI', self.ME, self.code)
        deadline = time.time() + timeout
        s.settimeout(0.2)
        while True:
            s.sendto(init, peer)
            try:
                d = s.recvfrom(65536)[0]
            except socket.timeout:
                if time.time() > deadline:
                    raise
                continue
            if len(d) >= 14 and d[:4] == b'RUDP' and d[5] & 0x3F == 2:
                self.peer_id = struct.unpack('>H', d[12:14])[0]
                s.settimeout(timeout)
                return

    def ctrl(self, kind, extra=b''):
        return b'RUDP' + bytes([12, (2 << 6) | kind]) + struct.pack('>HI', self.peer_id, self.code) + extra

    def take(self, d):
        if len(d) < 12 or d[:4] != b'RUDP':
            return
        kind = d[5] & 0x3F
        if kind == 0 and len(d) >= d[4] >= 16:
            seq = struct.unpack('>I', d[8:12])[0]
            ack = struct.unpack('>I', d[12:16])[0]
            if ack != 0xFFFFFFFF:
                self.acked = max(self.acked, ack)
            if seq == self.need:
                self.need = (self.need + 1) & 0xFFFFFFFF
                self.highest = seq
                pos = d[5] >> 6
                self.frags += d[d[4]:]
                if pos in (2, 3):
                    self.inbox.append(self.frags)
                    self.frags = b''
            self.s.sendto(self.ctrl(4, struct.pack('>II', self.highest, (self.need - 1) & 0xFFFFFFFF)), self.peer)
        elif kind == 4 and len(d) >= 20:
            self.acked = struct.unpack('>I', d[16:20])[0]
        elif kind == 7:
            self.s.sendto(self.ctrl(8), self.peer)

    def send(self, data):
        assert len(data) <= self.UNIT
        seq = self.seq
        self.seq += 1
        head = b'RUDP' + bytes([28, (3 << 6) | 0]) + struct.pack('>HII', self.peer_id, seq,
                                                                 (self.need - 1) & 0xFFFFFFFF)
        head += struct.pack('>HBBI', self.ME, 2, 0, self.code) + bytes(4)
        deadline = time.time() + self.timeout
        while self.acked < seq:
            self.s.sendto(head + data, self.peer)
            end = time.time() + 0.2
            while self.acked < seq and time.time() < end:
                try:
                    self.s.settimeout(max(0.01, end - time.time()))
                    self.take(self.s.recvfrom(65536)[0])
                except socket.timeout:
                    pass
            if time.time() > deadline:
                raise socket.timeout()
        self.s.settimeout(self.timeout)

    def recv(self):
        deadline = time.time() + self.timeout
        while not self.inbox:
            left = deadline - time.time()
            if left <= 0:
                raise socket.timeout()
            self.s.settimeout(left)
            self.take(self.s.recvfrom(65536)[0])
        self.s.settimeout(self.timeout)
        return self.inbox.pop(0)

    def close(self):
        self.s.sendto(self.ctrl(5), self.peer)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('host')
    ap.add_argument('port', type=int)
    ap.add_argument('--bind', default='127.0.0.1')
    ap.add_argument('--lport', type=int, default=0)
    ap.add_argument('--token', default='')
    ap.add_argument('--send', action='append', default=[])
    ap.add_argument('--record', action='store_true')
    ap.add_argument('--expect', type=int, default=0)
    ap.add_argument('--plain', default=None)
    ap.add_argument('--timeout', type=int, default=5000)
    ap.add_argument('--rudp', action='store_true')
    a = ap.parse_args()

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((a.bind, a.lport))
    s.settimeout(a.timeout / 1000.0)
    peer = (a.host, a.port)
    try:
        if a.rudp:
            link = Rudp(s, peer, a.timeout / 1000.0)
        else:
            link = RawUdp(s, peer)
    except socket.timeout:
        print('TIMEOUT', flush=True)
        sys.exit(1)

    def answer():
        try:
            return link.recv()
        except socket.timeout:
            print('TIMEOUT', flush=True)
            sys.exit(1)

    def send(data):
        try:
            link.send(data)
        except socket.timeout:
            print('TIMEOUT', flush=True)
            sys.exit(1)

    if a.plain is not None:
        send(bytes.fromhex(a.plain))

    send(hello(0))
    r = answer()
    if len(r) < 36 or r[:4] != b'QJSC':
        print('BADANSWER', r.hex(), flush=True)
        sys.exit(1)
    words = struct.unpack('<3I', r[8:20])
    status = struct.unpack('>I', r[20:24])[0]
    print('SUITE', len(r), status, *words, flush=True)
    (n,) = struct.unpack('>H', r[36:38])
    pub = serialization.load_der_public_key(r[38:38 + n]) if len(r) >= 38 + n else None
    if pub is None:
        sys.exit(1)

    key = os.urandom(16)
    ct = pub.encrypt(key, padding.PKCS1v15())
    send(hello(1, (0, 0, 0)) + struct.pack('>H', len(ct)) + ct)
    r = answer()
    print('KEY', len(r), struct.unpack('>I', r[20:24])[0], flush=True)

    for i, h in enumerate(a.send):
        send(command(key, bytes.fromhex(h), 0x2001, i + 1, a.token, a.record))
    print('SENT', len(a.send), flush=True)

    for _ in range(a.expect):
        r = answer()
        if len(r) < HEAD or r[:4] != b'QJBD':
            print('BADCOMMAND', r.hex(), flush=True)
            sys.exit(1)
        total, clen = struct.unpack('>II', r[4:12])
        seq, cmd = struct.unpack('>I', r[16:20])[0], struct.unpack('>I', r[24:28])[0]
        if total != len(r) or r[12] != HEAD or clen > total - HEAD:
            print('BADCOMMAND', r.hex(), flush=True)
            sys.exit(1)
        body = ecb(key, r[HEAD:], False)[:clen] if total > HEAD else b''
        tok = r[32:48]
        tok = '-' if tok == bytes(16) else ecb(key, tok, False).rstrip(b'\0').decode(errors='replace')
        print('RECV', cmd, seq, body.hex() or '-', tok, flush=True)
    if a.rudp:
        link.close()


if __name__ == '__main__':
    main()
