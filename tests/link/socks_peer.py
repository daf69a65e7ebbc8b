# Raw SOCKS5 peers for the link tests.
#
#   client HOST PORT TIMEOUT_MS WANT HEX...   sends each hex chunk (20 ms apart), then reads
#                                             until WANT bytes came (WANT > 0), the peer
#                                             closed or the time-out passed; prints
#                                             "<hex> FULL|EOF|TIMEOUT".
#   proxy METHOD_HEX REPLY_HEX                a one-connection proxy on 127.0.0.1: prints
#                                             "PORT p", answers the greeting with
#                                             METHOD_HEX, prints "GREETING <hex>"; unless the
#                                             method is FF reads the request, prints
#                                             "REQUEST <hex>", answers REPLY_HEX ("-" for
#                                             nothing) and echoes what follows.
import socket
import sys
import time


def read_exact(c, n):
    out = b''
    while len(out) < n:
        d = c.recv(n - len(out))
        if not d:
            raise EOFError
        out += d
    return out


def client(host, port, timeout_ms, want, chunks):
    s = socket.create_connection((host, int(port)))
    for i, h in enumerate(chunks):
        if i:
            time.sleep(0.02)
        s.sendall(bytes.fromhex(h))
    deadline = time.monotonic() + int(timeout_ms) / 1000.0
    got = b''
    end = 'TIMEOUT'
    while True:
        if int(want) > 0 and len(got) >= int(want):
            end = 'FULL'
            break
        left = deadline - time.monotonic()
        if left <= 0:
            break
        s.settimeout(left)
        try:
            d = s.recv(4096)
        except socket.timeout:
            break
        except ConnectionResetError:
            end = 'EOF'
            break
        if not d:
            end = 'EOF'
            break
        got += d
    print(got.hex(), end, flush=True)


def proxy(method_hex, reply_hex):
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.bind(('127.0.0.1', 0))
    ls.listen(1)
    print('PORT', ls.getsockname()[1], flush=True)
    c, _ = ls.accept()
    try:
        head = read_exact(c, 2)
        methods = read_exact(c, head[1])
        c.sendall(bytes.fromhex(method_hex))
        print('GREETING', (head + methods).hex(), flush=True)
        if method_hex.lower().endswith('ff'):
            time.sleep(1)
            return
        req = read_exact(c, 4)
        if req[3] == 1:
            req += read_exact(c, 4 + 2)
        elif req[3] == 4:
            req += read_exact(c, 16 + 2)
        elif req[3] == 3:
            n = read_exact(c, 1)
            req += n + read_exact(c, n[0] + 2)
        print('REQUEST', req.hex(), flush=True)
        if reply_hex != '-':
            c.sendall(bytes.fromhex(reply_hex))
        c.settimeout(20)
        while True:
            d = c.recv(65536)
            if not d:
                break
            c.sendall(d)
    except (EOFError, OSError):
        pass
    finally:
        c.close()


if __name__ == '__main__':
    if sys.argv[1] == 'client':
        client(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6:])
    else:
        proxy(sys.argv[2], sys.argv[3])
