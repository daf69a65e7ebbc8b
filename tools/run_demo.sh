#!/bin/sh
# The demo: starts the example host with the demo keys, lets one AES and one SM4
# device publish an alarm of every format, shows what the host printed, stops.
#   tools/run_demo.sh [BUILD-DIR]     (default: build)
set -eu
cd "$(dirname "$0")/.."
build="${1:-build}"
host="$build/tools/example_host/example_host"
sim="$build/tools/device_sim/device_sim"
for f in "$host" "$sim"; do
  [ -x "$f" ] || { echo "run_demo: $f is missing; build first (scripts/build.sh)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/dered-demo.XXXXXX")
hostpid=""
cleanup() {
  [ -n "$hostpid" ] && kill "$hostpid" 2>/dev/null && wait "$hostpid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# A port that is free now.
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

echo "== example host on 127.0.0.1:$port (keys: tools/fixtures/demo_keys.txt)"
"$host" --port "$port" --keys tools/fixtures/demo_keys.txt --picture-separate 1 \
        --save-pictures "$work" --excerpt 80 --ready-file "$work/ready" \
        >"$work/host.out" 2>"$work/host.err" &
hostpid=$!
i=0
while [ ! -f "$work/ready" ]; do
  i=$((i + 1))
  if [ $i -gt 100 ] || ! kill -0 "$hostpid" 2>/dev/null; then
    echo "run_demo: the host did not start:" >&2; cat "$work/host.err" >&2; exit 1
  fi
  sleep 0.1
done

status=0
for dev in demo-aes-01 demo-sm4-01; do
  echo "== device $dev publishes every fixture (tools/fixtures/manifest.txt)"
  if ! "$sim" once --port "$port" --id "$dev" --keys tools/fixtures/demo_keys.txt \
        --fixtures tools/fixtures >"$work/sim.out" 2>&1; then
    status=1
  fi
  # One line per publish: what the device got back.
  /usr/bin/python3 - "$work/sim.out" <<'EOF'
import json, sys
for line in open(sys.argv[1]):
    try:
        e = json.loads(line)
    except ValueError:
        print("   ", line.rstrip()); continue
    if e.get("event") == "publish":
        print("   %-24s PUBACK %-4s answer %-6s %s" % (e["fixture"], "yes" if e["puback"] else "no", e["answer"],
              "ok" if e["ok"] else "FAILED"))
    elif e.get("event") == "connack":
        print("    CONNACK rc=%s" % e.get("rc"))
EOF
done
echo "== a device without a key"
"$sim" once --port "$port" --id demo-unknown-01 --fixtures tools/fixtures --expect-close \
  | sed 's/^/    /' || status=1

kill -INT "$hostpid"
wait "$hostpid" || status=1
hostpid=""
echo "== what the host printed (one JSON line per alarm; long lines cut)"
cut -c1-220 "$work/host.out"
echo "   (a \"status\" is a connection report: 9 the device closed its connection,"
echo "    163 no session key is stored for it; docs/host-guide.md lists them all)"
if [ -s "$work/host.err" ]; then echo "== host errors"; cat "$work/host.err"; fi
echo "== pictures saved: $(ls "$work" | grep -c '\.jpg$' || true)"
[ $status -eq 0 ] && echo "demo: every alarm delivered and answered" || echo "demo: FAILED"
exit $status
