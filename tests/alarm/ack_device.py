"""Devices that count their acknowledgements, for the tests of when a PUBACK goes.

  ack_device.py once HOST PORT CLIENT_ID TOPIC PAYLOAD_HEX KEY_HEX IV_HEX
      connects, publishes the payload (encrypted; empty stays empty before padding)
      with QoS 1 and packet identifier 7, and prints every frame it receives as
      "FRAME <first byte hex> <body hex>" until the broker closes or 20 s pass.
  ack_device.py load HOST PORT ID_PREFIX DEVICES TOPIC PAYLOAD_HEX KEY_HEX IV_HEX STOP_FILE
      DEVICES devices publish QoS 1 alarms, at most 8 unacknowledged each, until
      STOP_FILE exists (then they only read) and the broker closes their connections;
      prints "SENT n" and "ACKED n" (PUBACK frames received over all devices).
  ack_device.py burst HOST PORT CLIENT_ID COUNT TOPIC PAYLOAD_HEX KEY_HEX IV_HEX SECONDS
      publishes COUNT QoS 1 alarms (packet identifiers 1..COUNT) without waiting for
      answers, then prints "ACKED n", the distinct identifiers acknowledged, once all
      are, or 2 s after the last PUBACK, or after SECONDS.
"""

import os
import socket
import struct
import sys
import threading
import time


sys.path.insert(0, __file__.rsplit("/", 1)[0])
from alarm_device import connect_frame, encrypt, publish_frame, split_frames  # noqa: E402


def frames(sock, deadline):
    """Yields (first byte, body) until the peer closes or the deadline passes."""
    buf = b""
    sock.settimeout(0.2)
    while time.time() < deadline:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            return
        if not chunk:
            return
        done, buf = split_frames(buf + chunk)
        yield from done


def once(host, port, client_id, topic, payload_hex, key, iv):
    sock = socket.create_connection((host, int(port)), timeout=10)
    sock.sendall(connect_frame(client_id))
    sock.sendall(publish_frame(topic, encrypt(bytes.fromhex(payload_hex), key, iv), 7))
    for first, body in frames(sock, time.time() + 20):
        print("FRAME %02x %s" % (first, body.hex()), flush=True)
    sock.close()


def load(host, port, prefix, devices, topic, payload_hex, key, iv, stop_file):
    payload = encrypt(bytes.fromhex(payload_hex), key, iv)
    totals = {"sent": 0, "acked": 0}
    lock = threading.Lock()

    def device(i):
        sent = acked = 0
        try:
            sock = socket.create_connection((host, int(port)), timeout=10)
            sock.sendall(connect_frame("%s%d" % (prefix, i)))
            window = threading.Semaphore(8)
            stop = threading.Event()

            def writer():
                nonlocal sent
                pid = 0
                while not stop.is_set() and not os.path.exists(stop_file):
                    if not window.acquire(timeout=0.2):
                        continue
                    pid = pid % 65535 + 1
                    try:
                        sock.sendall(publish_frame(topic, payload, pid))
                    except OSError:
                        return
                    sent += 1

            t = threading.Thread(target=writer)
            t.start()
            for first, _ in frames(sock, time.time() + 120):
                if first >> 4 == 4:
                    acked += 1
                    window.release()
            stop.set()
            t.join()
            sock.close()
        except OSError:
            pass
        with lock:
            totals["sent"] += sent
            totals["acked"] += acked

    threads = [threading.Thread(target=device, args=(i,)) for i in range(int(devices))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("SENT %d" % totals["sent"])
    print("ACKED %d" % totals["acked"], flush=True)


def burst(host, port, client_id, count, topic, payload_hex, key, iv, seconds):
    count = int(count)
    payload = encrypt(bytes.fromhex(payload_hex), key, iv)
    sock = socket.create_connection((host, int(port)), timeout=10)
    sock.sendall(connect_frame(client_id))
    data = b"".join(publish_frame(topic, payload, pid) for pid in range(1, count + 1))

    def writer():
        try:
            sock.sendall(data)
        except OSError:
            pass

    t = threading.Thread(target=writer)
    t.start()
    acked = set()
    end = time.time() + float(seconds)
    last = None
    buf = b""
    sock.settimeout(0.2)
    # A device keeps its 30 s keep-alive while it waits: a host slowed down (a loaded
    # machine, a sanitizer) may hold its answers for longer than that.
    pinged = time.time()
    while time.time() < end and len(acked) < count:
        if last is not None and time.time() - last > 2:
            break
        if not t.is_alive() and time.time() - pinged > 10:
            pinged = time.time()
            try:
                sock.sendall(b"\xc0\x00")
            except OSError:
                break
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            break
        if not chunk:
            break
        done, buf = split_frames(buf + chunk)
        for first, body in done:
            if first >> 4 == 4 and len(body) >= 2:
                acked.add(struct.unpack(">H", body[:2])[0])
                last = time.time()
    print("ACKED %d" % len(acked), flush=True)
    sock.close()
    t.join()


if __name__ == "__main__":
    mode, rest = sys.argv[1], sys.argv[2:]
    if mode == "once":
        once(*rest)
    elif mode == "burst":
        burst(*rest)
    else:
        load(*rest)
