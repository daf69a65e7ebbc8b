#!/usr/bin/python3
"""A device written with paho-mqtt: encrypts each file with its session key
(AES-128-CBC or SM4-CBC, PKCS#7) and publishes it at QoS 1.

    paho_device.py PORT CLIENT-ID aes|sm4 KEY-HEX IV-HEX TOPIC FILE...

Prints one JSON line per file: {"file": ..., "acked": true|false}; exits 0
when every publish was acknowledged.
"""
import json
import sys
import threading

import paho.mqtt.client as mqtt
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def encrypt(kind, key, iv, data):
    p = padding.PKCS7(128).padder()
    plain = p.update(data) + p.finalize()
    algo = algorithms.SM4(key) if kind == "sm4" else algorithms.AES(key)
    e = Cipher(algo, modes.CBC(iv)).encryptor()
    return e.update(plain) + e.finalize()


def main(argv):
    port, client_id, kind, key, iv, topic = int(argv[1]), argv[2], argv[3], bytes.fromhex(argv[4]), \
        bytes.fromhex(argv[5]), argv[6]
    files = argv[7:]
    connected = threading.Event()
    result = {}

    def on_connect(client, userdata, flags, rc):
        result["rc"] = rc
        connected.set()

    c = mqtt.Client(client_id=client_id, clean_session=True, protocol=mqtt.MQTTv311)
    c.username_pw_set(client_id)
    c.on_connect = on_connect
    c.connect("127.0.0.1", port, keepalive=60)
    c.loop_start()
    ok = connected.wait(20) and result.get("rc") == 0
    print(json.dumps({"event": "connack", "rc": result.get("rc")}), flush=True)
    for name in files:
        with open(name, "rb") as f:
            payload = encrypt(kind, key, iv, f.read())
        info = c.publish(topic, payload, qos=1)
        info.wait_for_publish(20)
        acked = info.is_published()
        ok = ok and acked
        print(json.dumps({"event": "publish", "file": name, "acked": acked}), flush=True)
    c.disconnect()
    c.loop_stop()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
