#!/bin/sh
# Builds the Debian packages, unpacks them into a scratch root (dpkg -x), checks
# what each holds and needs, builds the example host against the unpacked -dev
# package both ways (pkg-config, find_package), and lets it take the alarms of
# the packaged device simulator. lintian, when installed, must find no error.
#   package_test.sh BUILD_DIR SOURCE_DIR WORK_DIR CPACK
set -eu
build="$1"; src="$2"; work="$3"; cpack="$4"
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }

"$cpack" -G DEB -B "$work/debs" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
v=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")-1
root="$work/root"
for p in libdererud1 libdererud-dev dererud-tools; do
  deb="$work/debs/${p}_${v}_amd64.deb"
  [ -f "$deb" ] || fail "no $deb"
  dpkg -x "$deb" "$root"
done
for p in libdererud1 dererud-tools; do
  [ -f "$work/debs/${p}-dbgsym_${v}_amd64.ddeb" ] || fail "no debug symbols package of $p"
done

# Who holds what.
holds() { dpkg-deb -c "$work/debs/$1_${v}_amd64.deb" | grep -q " \./$2" || fail "$1 lacks $2"; }
holds libdererud1 "usr/lib/libDEREDERUD.so.1 -> libDEREDERUD.so.1.6.0"
holds libdererud1 "usr/lib/libDEREDERUD.so.1.6.0"
holds libdererud-dev "usr/lib/libDEREDERUD.so -> libDEREDERUD.so.1"
holds libdererud-dev "usr/include/MIRP_AMS_API.h"
holds libdererud-dev "usr/lib/pkgconfig/DEREDERUD.pc"
holds libdererud-dev "usr/lib/cmake/DEREDERUD/DEREDERUDConfig.cmake"
for t in example_host device_sim impair_relay; do holds dererud-tools "usr/bin/$t"; done
if dpkg-deb -c "$work/debs/libdererud1_${v}_amd64.deb" | grep -q "include/\|\.pc$\|libDEREDERUD.so ->"; then
  fail "the runtime package holds development files"
fi

# Depends as computed from the shared libraries (and the ones loaded at run time).
depends() { dpkg-deb -f "$work/debs/$1_${v}_amd64.deb" Depends; }
for d in "libc6 (>=" "libminizip1" "libtinyxml2.6.2v5" "libstdc++6" "libssl3" "zlib1g"; do
  depends libdererud1 | grep -qF "$d" || fail "libdererud1 Depends lacks $d: $(depends libdererud1)"
done
depends dererud-tools | grep -qF "libdererud1 (= $v)" || fail "tools Depends: $(depends dererud-tools)"
depends dererud-tools | grep -qF "libssl3" || fail "tools Depends lacks libssl3 (device_sim)"
depends libdererud-dev | grep -qF "libdererud1 (= $v)" || fail "dev Depends: $(depends libdererud-dev)"
dpkg-deb --ctrl-tarfile "$work/debs/libdererud1_${v}_amd64.deb" | tar -xO ./shlibs | grep -q "^libDEREDERUD 1 libdererud1" ||
  fail "libdererud1 has no shlibs entry"

# Stripped, with the symbols in the debug package under the library's build id.
lib="$root/usr/lib/libDEREDERUD.so.1.6.0"
readelf -S "$lib" | grep -q "\.debug_info" && fail "the packaged library is not stripped"
id=$(readelf -n "$lib" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
[ -n "$id" ] || fail "no build id"
dpkg-deb -c "$work/debs/libdererud1-dbgsym_${v}_amd64.ddeb" |
  grep -q "usr/lib/debug/.build-id/$(echo "$id" | cut -c1-2)/$(echo "$id" | cut -c3-).debug" ||
  fail "libdererud1-dbgsym lacks the symbols of build id $id"

# pkg-config from the unpacked tree, also for static links.
export PKG_CONFIG_PATH="$root/usr/lib/pkgconfig"
pkg-config --cflags --libs DEREDERUD | grep -q -- "-lDEREDERUD" || fail "pkg-config --libs"
static=$(pkg-config --static --libs DEREDERUD) || fail "pkg-config --static"
for l in -lDEREDERUD -lminizip -ltinyxml; do
  echo " $static " | grep -q -- " $l " || fail "pkg-config --static --libs gives '$static', without $l"
done

# The example host built against the packages, run with the packaged simulator.
export LD_LIBRARY_PATH="$root/usr/lib"
for way in pkgconfig package; do
  "$src/tests/install/build_consumer.sh" "$src" "$root/usr" "$way" "$work/$way" "$root/usr/lib" || fail "$way"
done
host="$work/package/example_host"
free_port() {
  /usr/bin/python3 -c '
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(200):
    p = random.randrange(10000, max(10001, low)); s = socket.socket()
    try:
        s.bind(("127.0.0.1", p)); print(p); break
    except OSError: pass
    finally: s.close()'
}
fixtures="$src/tools/fixtures"
# A port taken between the pick and the listen is worth another pick.
for attempt in 1 2 3; do
  port=$(free_port)
  rm -f "$work/ready"
  "$host" --port "$port" --keys "$fixtures/demo_keys.txt" --stop-after 6 --duration 120 --ready-file "$work/ready" \
    >"$work/host.out" 2>"$work/host.err" &
  hostpid=$!
  i=0
  while [ ! -f "$work/ready" ] && [ $i -le 600 ] && kill -0 "$hostpid" 2>/dev/null; do
    i=$((i + 1))
    sleep 0.1
  done
  [ -f "$work/ready" ] && break
  wait "$hostpid" || true
  grep -q "last error 72" "$work/host.err" || { cat "$work/host.err"; fail "the host did not start"; }
done
[ -f "$work/ready" ] || fail "the host found no free port"
"$root/usr/bin/device_sim" once --port "$port" --id demo-sm4-01 --keys "$fixtures/demo_keys.txt" \
  --fixtures "$fixtures" --answer-timeout 60000 >"$work/sim.out" 2>&1 || true
wait "$hostpid" || { cat "$work/host.err"; fail "the host failed"; }
acked=$(grep -c '"puback":true' "$work/sim.out" || true)
[ "$acked" -eq 6 ] || { cat "$work/sim.out"; fail "$acked of 6 alarms acknowledged"; }
grep -q '"event":"stopped".*"alarms":6' "$work/host.out" || { cat "$work/host.out"; fail "the host did not take 6 alarms"; }
echo "packages built, unpacked and serving the example host"

if command -v lintian >/dev/null 2>&1; then
  lintian --tag-display-limit 0 "$work"/debs/*.deb >"$work/lintian.log" 2>&1 || true
  if grep -q "^E: " "$work/lintian.log"; then cat "$work/lintian.log"; fail "lintian errors"; fi
  echo "lintian: no errors ($(grep -c "^W: " "$work/lintian.log" || true) warnings)"
fi
