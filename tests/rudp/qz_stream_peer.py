#!/usr/bin/python3
"""A QZ stream peer written from the wire table alone, for the link tests.

usage: qz_stream_peer.py SCENARIO PORT [ARGS...]

Client scenarios talk to a listening link on 127.0.0.1:PORT; server scenarios
listen on 127.0.0.1:PORT for a connecting link. Each prints one line of key=value
results and exits 0 when its own checks held, 1 otherwise.
"""
import os
import socket
import struct
import sys
import time

HEART, HEART_RET, DATA, ACK, CONNECT, SYN_RET, FIN, FIN_RET, UPPER = 0, 1, 3, 4, 5, 6, 7, 8, 9


def connect_pkt(link, code, window):
    return struct.pack(">HBBHHIIII", 16, CONNECT, 0, link, 0, 0, 0x100000, code, window)


def data_pkt(link, seq, payload, head=16, plen=None):
    if plen is None:
        plen = len(payload)
    return struct.pack(">HBBHHII", head, DATA, 0, link, plen, seq, seq) + payload


def fin_pkt(kind, link, code):
    return struct.pack(">HBBHHHHI", 16, kind, 0, link, 0, 0, 0, code)


def heart_pkt(kind, link, code):
    return struct.pack(">HBBHHI", 12, kind, 0, link, 0, code)


def syn_ret_pkt(child, client, code):
    return struct.pack(">HBBHHIII", 16, SYN_RET, 0, child, client, 0, 0, code)


def upper_pkt(link, code, payload):
    return struct.pack(">HBBHI", 10, UPPER, 0, link, code) + payload


def sock(ip="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((ip, 0))
    return s


def recv(s, timeout=1.0, want=None):
    """The next datagram (of type want when given) within timeout, else None."""
    end = time.monotonic() + timeout
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return None
        s.settimeout(left)
        try:
            b, _ = s.recvfrom(65536)
        except socket.timeout:
            return None
        if want is None or (len(b) >= 3 and b[2] == want):
            return b


def syn_ret_of(b):
    head, kind, _, child, client = struct.unpack(">HBBHH", b[:8])
    (code,) = struct.unpack(">I", b[16:20])
    return head, kind, len(b), child, client, code


def connect(s, port, link, code, window=25):
    s.sendto(connect_pkt(link, code, window), ("127.0.0.1", port))
    b = recv(s, 2.0, SYN_RET)
    return syn_ret_of(b) if b else None


def acks(s, timeout):
    out = []
    while True:
        b = recv(s, timeout, ACK)
        if b is None:
            return out
        (n,) = struct.unpack(">H", b[10:12])
        out.append(list(struct.unpack(">%dI" % n, b[12:12 + 4 * n])))


def out(**kw):
    print(" ".join("%s=%s" % (k, v) for k, v in kw.items()), flush=True)


def sc_same_code(port):
    s = sock()
    a = connect(s, port, 7, 0x11223344)
    b = connect(s, port, 7, 0x11223344)
    ok = a is not None and a == b and a[0] == 16 and a[2] == 20 and a[4] == 7 and a[5] == 0x11223344
    out(first=a[3] if a else -1, second=b[3] if b else -1)
    return ok


def sc_new_code(port):
    s = sock()
    a = connect(s, port, 7, 0x1111)
    b = connect(s, port, 8, 0x2222)
    out(first=a[3] if a else -1, second=b[3] if b else -1)
    return a is not None and b is not None and b[5] == 0x2222 and b[4] == 8


def sc_fill(port):
    # 64 from one IP, its 65th refused; 64 from another, then the table (128) is full.
    socks = []
    got = {"a": 0, "a65": 0, "b": 0, "c": 0}
    for ip, key, count in (("127.0.0.2", "a", 64), ("127.0.0.2", "a65", 1), ("127.0.0.3", "b", 64),
                           ("127.0.0.4", "c", 1)):
        for i in range(count):
            s = sock(ip)
            socks.append(s)
            if key in ("a", "b"):
                r = connect(s, port, 100 + len(socks), 1000 + len(socks))
            else:
                s.sendto(connect_pkt(1, 5, 25), ("127.0.0.1", port))
                r = recv(s, 0.5, SYN_RET)
            if r:
                got[key] += 1
    out(**got)
    return got == {"a": 64, "a65": 0, "b": 64, "c": 0}


def sc_window(port, window):
    s = sock()
    a = connect(s, port, 3, 0x99, int(window))
    out(child=a[3] if a else -1)
    return a is not None


def sc_raw(port):
    s = sock()
    s.sendto(b"\x80raw-bytes", ("127.0.0.1", port))
    s.sendto(b"\x01\x02", ("127.0.0.1", port))
    out(sent=2)
    return True


def sc_data(port, count):
    """In-order DATA with malformed ones between them; later a gap and its fill."""
    count = int(count)
    s = sock()
    a = connect(s, port, 9, 0xABCD, 25)
    if a is None:
        out(child=-1)
        return False
    child = a[3]
    dst = ("127.0.0.1", port)
    for i in range(count):
        s.sendto(data_pkt(child, i, b"payload-%d" % i), dst)
        # Malformed: header length 12, wrong payload field, too short, wrong link.
        s.sendto(data_pkt(child, i + 1, b"bad", head=12), dst)
        s.sendto(data_pkt(child, i + 1, b"bad", plen=7), dst)
        s.sendto(data_pkt(child, i + 1, b"")[:12], dst)
        s.sendto(data_pkt(child ^ 0x55, i + 1, b"bad"), dst)
    first = acks(s, 0.5)
    # A gap: count+1 before count; the ACK names it at once.
    s.sendto(data_pkt(child, count + 1, b"payload-%d" % (count + 1)), dst)
    gap = acks(s, 0.5)
    s.sendto(data_pkt(child, count, b"payload-%d" % count), dst)
    s.sendto(data_pkt(child, count + 2, b"payload-%d" % (count + 2)), dst)
    last = acks(s, 0.5)
    out(child=child, acks=len(first), gap=",".join(map(str, gap[0])) if gap else "", last=",".join(
        map(str, last[-1])) if last else "")
    return bool(first) and gap and gap[0][:2] == [count + 1, count]


def sc_fin(port):
    s = sock()
    a = connect(s, port, 4, 0x5151)
    if a is None:
        return False
    child = a[3]
    s.sendto(fin_pkt(FIN, child, 0x5152), ("127.0.0.1", port))
    wrong = recv(s, 0.5, FIN_RET)
    s.sendto(fin_pkt(FIN, child, 0x5151), ("127.0.0.1", port))
    right = recv(s, 1.0, FIN_RET)
    s.sendto(fin_pkt(FIN, child, 0x5151), ("127.0.0.1", port))
    again = recv(s, 1.0, FIN_RET)
    ok = wrong is None and right is not None and again is not None and len(right) == 16
    if right:
        (code,) = struct.unpack(">I", right[12:16])
        (link,) = struct.unpack(">H", right[4:6])
        ok = ok and code == 0x5151 and link == 4
    out(child=child, wrong=int(wrong is not None), right=int(right is not None), again=int(again is not None))
    return ok


def sc_heart(port):
    s = sock()
    a = connect(s, port, 6, 0x7171)
    if a is None:
        return False
    s.sendto(heart_pkt(HEART, a[3], 0x7171), ("127.0.0.1", port))
    b = recv(s, 1.0, HEART_RET)
    # From another port the child does not answer.
    o = sock()
    o.sendto(heart_pkt(HEART, a[3], 0x7171), ("127.0.0.1", port))
    c = recv(o, 0.5, HEART_RET)
    ok = b is not None and len(b) == 12 and struct.unpack(">H", b[4:6])[0] == 6 and c is None
    out(child=a[3], heart_ret=int(b is not None), stranger=int(c is not None))
    return ok


def sc_upper_client(port):
    """Connects and prints every UPPER payload length it gets within 3 s."""
    s = sock()
    a = connect(s, port, 2, 0x4242)
    if a is None:
        return False
    out(child=a[3])
    lens = []
    end = time.monotonic() + 3.0
    while time.monotonic() < end:
        b = recv(s, end - time.monotonic(), UPPER)
        if b is None:
            break
        lens.append(len(b))
        if len(b) == 1510:
            break
    out(upper=",".join(map(str, lens)))
    return True


def sc_server(port, what):
    """Plays a listening server for a connecting link: SYN_RET, then per `what`."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    s.settimeout(10)
    b, peer = s.recvfrom(65536)
    if len(b) != 24 or b[2] != CONNECT:
        out(error="no-connect")
        return False
    head, _, _, link, _, _, const, code, window = struct.unpack(">HBBHHIIII", b)
    s.sendto(syn_ret_pkt(77, link, code), peer)
    out(connect_head=head, link=link, const=const, code_nonzero=int(code != 0), window=window)
    if what == "upper":
        time.sleep(0.3)
        s.sendto(upper_pkt(link, code, b"u" * 1500), peer)
        time.sleep(0.5)
        s.sendto(upper_pkt(link, code, b"v" * 40), peer)
        time.sleep(0.5)
        s.sendto(upper_pkt(link, code ^ 1, b"w" * 40), peer)
        s.sendto(upper_pkt(link, code, b"x" * 1501), peer)
        time.sleep(0.3)
        s.sendto(upper_pkt(link, code, b"y" * 2000), peer)
        time.sleep(1.0)
        return True
    if what == "fin":
        end = time.monotonic() + 5
        fins = 0
        while time.monotonic() < end:
            b = recv(s, end - time.monotonic(), FIN)
            if b is None:
                break
            fins += 1
            s.sendto(fin_pkt(FIN_RET, link, code), peer)
            break
        out(fins=fins)
        return fins == 1
    if what == "silent":
        hearts = 0
        end = time.monotonic() + 8
        while time.monotonic() < end:
            b = recv(s, end - time.monotonic(), HEART)
            if b is None:
                break
            hearts += 1
        out(hearts=hearts)
        return True
    return True


def main():
    sc = sys.argv[1]
    port = int(sys.argv[2])
    args = sys.argv[3:]
    table = {
        "same-code": sc_same_code,
        "new-code": sc_new_code,
        "fill": sc_fill,
        "window": sc_window,
        "raw": sc_raw,
        "data": sc_data,
        "fin": sc_fin,
        "heart": sc_heart,
        "upper-client": sc_upper_client,
        "server": sc_server,
    }
    ok = table[sc](port, *args)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
