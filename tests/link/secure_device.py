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
    a = ap.parse_args()

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((a.bind, a.lport))
    s.settimeout(a.timeout / 1000.0)
    peer = (a.host, a.port)

    def answer():
        try:
            return s.recvfrom(65536)[0]
        except socket.timeout:
            print('TIMEOUT', flush=True)
            sys.exit(1)

    if a.plain is not None:
        s.sendto(bytes.fromhex(a.plain), peer)

    s.sendto(hello(0), peer)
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
    s.sendto(hello(1, (0, 0, 0)) + struct.pack('>H', len(ct)) + ct, peer)
    r = answer()
    print('KEY', len(r), struct.unpack('>I', r[20:24])[0], flush=True)

    for i, h in enumerate(a.send):
        s.sendto(command(key, bytes.fromhex(h), 0x2001, i + 1, a.token, a.record), peer)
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


if __name__ == '__main__':
    main()
