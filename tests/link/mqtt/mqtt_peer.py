#!/usr/bin/python3
"""Devices for the MQTT session tests: paho clients and a raw socket client that
writes exact frames. Prints one result line per step; exit status 0 on success."""
import argparse
import socket
import struct
import sys
import threading


def rl(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            b |= 0x80
        out.append(b)
        if not n:
            return bytes(out)


def mqtt_str(s):
    if isinstance(s, str):
        s = s.encode()
    return struct.pack(">H", len(s)) + s


def frame(header, body):
    return bytes([header]) + rl(len(body)) + body


def connect_frame(client_id, user, keepalive=20):
    var = mqtt_str("MQTT") + bytes([4, 0x82]) + struct.pack(">H", keepalive)
    return frame(0x10, var + mqtt_str(client_id) + mqtt_str(user))


def recv_exact(sock, n, timeout=10.0):
    sock.settimeout(timeout)
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def read_frame(sock, timeout=10.0):
    head = recv_exact(sock, 1, timeout)
    if not head:
        return None
    mult, length = 1, 0
    while True:
        b = recv_exact(sock, 1, timeout)[0]
        length += (b & 0x7F) * mult
        mult *= 128
        if not b & 0x80:
            break
    return head[0], recv_exact(sock, length, timeout)


def raw(args):
    s = socket.create_connection(("127.0.0.1", args.port), timeout=10)
    s.sendall(connect_frame(args.client_id, args.user))
    ack = recv_exact(s, 4)
    print("connack", ack.hex(), flush=True)
    if ack != b"\x20\x02\x00\x00":
        return 1
    sc = args.scenario
    if sc == "type0":
        # The broker's answer frame of type 0, which real clients refuse.
        print("ready", flush=True)
        f = read_frame(s, 20)
        print("frame", "%02x" % f[0], f[1].hex(), flush=True)
    elif sc == "badlen":
        # A fifth length byte with bit 7 set, then a PINGREQ that must not be answered.
        s.sendall(b"\x30\x80\x80\x80\x80" + b"\xc0\x00")
        try:
            data = recv_exact(s, 1, 30)
        except ConnectionResetError:
            data = b""
        print("closed" if not data else "data " + data.hex(), flush=True)
    elif sc == "qos2":
        s.sendall(frame(0x34, mqtt_str("dev/q2") + b"\x12\x34" + bytes.fromhex(args.hex)))
        print("answer", recv_exact(s, 4).hex(), flush=True)
    elif sc == "unsub":
        s.sendall(frame(0xA2, b"\x00\x2a" + mqtt_str("cmd/x")))
        print("answer", recv_exact(s, 4).hex(), flush=True)
        s.sendall(b"\xc0\x00")
        print("answer", recv_exact(s, 2).hex(), flush=True)
    elif sc == "puback":
        s.sendall(b"\x40\x02\x00\x01")
        print("sent", flush=True)
        data = recv_exact(s, 1, 30)
        print("closed" if not data else "data " + data.hex(), flush=True)
    else:
        return 2
    s.close()
    return 0


def run_until(c, port, done):
    """Connects the paho client, runs its loop until done is set (20 s at most), ends it."""
    c.connect("127.0.0.1", port, keepalive=20)
    c.loop_start()
    ok = done.wait(20)
    c.disconnect()
    c.loop_stop()
    return ok


def paho_will(args):
    import paho.mqtt.client as mqtt

    done = threading.Event()
    result = {}
    c = mqtt.Client(client_id=args.client_id, clean_session=True, protocol=mqtt.MQTTv311)
    c.username_pw_set(args.user)
    c.will_set("will/" + args.client_id, payload=bytes.fromhex(args.hex), qos=1, retain=True)

    def on_connect(client, userdata, flags, rc):
        result["rc"] = rc
        print("connected", rc, flush=True)
        if rc == 0:
            client.subscribe("cmd/" + args.client_id, qos=1)
        else:
            done.set()

    def on_subscribe(client, userdata, mid, granted):
        result["granted"] = list(granted)
        print("granted", list(granted), flush=True)
        done.set()

    c.on_connect = on_connect
    c.on_subscribe = on_subscribe
    ok = run_until(c, args.port, done)
    return 0 if ok and result.get("granted") == [1] else 1


def paho_empty_id(args):
    import paho.mqtt.client as mqtt

    done = threading.Event()
    c = mqtt.Client(client_id="", clean_session=True, protocol=mqtt.MQTTv311)
    c.username_pw_set(args.user)
    state = {}

    def on_connect(client, userdata, flags, rc):
        print("connected", rc, flush=True)
        if rc != 0:
            done.set()
            return
        info = client.publish("dev/" + args.user + "/alarm", bytes.fromhex(args.hex), qos=1)
        state["mid"] = info.mid

    def on_publish(client, userdata, mid):
        print("published", mid, flush=True)
        state["acked"] = mid
        done.set()

    c.on_connect = on_connect
    c.on_publish = on_publish
    ok = run_until(c, args.port, done)
    return 0 if ok and state.get("acked") == state.get("mid") else 1


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["raw", "paho-will", "paho-empty-id"])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--scenario", default="")
    p.add_argument("--client-id", default="dev1")
    p.add_argument("--user", default="user1")
    p.add_argument("--hex", default="")
    a = p.parse_args()
    if a.mode == "raw":
        return raw(a)
    if a.mode == "paho-will":
        return paho_will(a)
    return paho_empty_id(a)


if __name__ == "__main__":
    sys.exit(main())
