"""A device that speaks MQTT 3.1.1 over a raw socket, for the alarm end-to-end tests.

It connects with a client identifier, publishes one payload with QoS 1 (encrypted
with AES-128-CBC and PKCS#7 padding when a key is given), and prints every frame it
receives as "FRAME <first byte hex> <body hex>" until the broker closes the
connection or nothing arrives for the idle time. Frames of type 0 are the broker's
unencrypted answers to alarms.

usage: alarm_device.py HOST PORT CLIENT_ID TOPIC PAYLOAD_FILE [KEY_HEX IV_HEX] [--idle SECONDS]
"""

import socket
import struct
import sys
import time

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def encode_length(n):
    out = bytearray()
    while True:
        b = n % 128
        n //= 128
        if n:
            b |= 0x80
        out.append(b)
        if not n:
            return bytes(out)


def text(s):
    b = s.encode()
    return struct.pack(">H", len(b)) + b


def connect_frame(client_id):
    body = text("MQTT") + bytes([4, 0x82]) + struct.pack(">H", 30) + text(client_id) + text(client_id)
    return bytes([0x10]) + encode_length(len(body)) + body


def publish_frame(topic, payload, packet_id):
    body = text(topic) + struct.pack(">H", packet_id) + payload
    return bytes([0x32]) + encode_length(len(body)) + body


def encrypt(payload, key_hex, iv_hex):
    padder = padding.PKCS7(128).padder()
    plain = padder.update(payload) + padder.finalize()
    enc = Cipher(algorithms.AES(bytes.fromhex(key_hex)), modes.CBC(bytes.fromhex(iv_hex))).encryptor()
    return enc.update(plain) + enc.finalize()


def split_frames(buf):
    """The whole frames at the head of buf as (first byte, body), and the bytes left."""
    done = []
    while len(buf) >= 2:
        length, mult, pos = 0, 1, 1
        while pos < len(buf):
            b = buf[pos]
            length += (b & 0x7F) * mult
            mult *= 128
            pos += 1
            if not b & 0x80:
                break
        else:
            break
        if len(buf) < pos + length:
            break
        done.append((buf[0], buf[pos:pos + length]))
        buf = buf[pos + length:]
    return done, buf


def read_frames(sock, idle):
    buf = b""
    sock.settimeout(0.2)
    last = time.time()
    while time.time() - last < idle:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        except ConnectionError:
            break
        if not chunk:
            break
        last = time.time()
        buf += chunk
        done, buf = split_frames(buf)
        for first, body in done:
            print("FRAME %02x %s" % (first, body.hex()), flush=True)


def main():
    args = sys.argv[1:]
    idle = 3.0
    if "--idle" in args:
        i = args.index("--idle")
        idle = float(args[i + 1])
        del args[i:i + 2]
    host, port, client_id, topic, payload_file = args[:5]
    with open(payload_file, "rb") as f:
        payload = f.read()
    if len(args) >= 7:
        payload = encrypt(payload, args[5], args[6])
    sock = socket.create_connection((host, int(port)), timeout=10)
    sock.sendall(connect_frame(client_id))
    sock.sendall(publish_frame(topic, payload, 7))
    read_frames(sock, idle)
    sock.close()


if __name__ == "__main__":
    main()
