#!/bin/sh
# Installs every Debian 12 package that the build, the tests, the benchmarks and
# the tools need. Safe to run again.
set -eu
PKGS="build-essential g++-12 cmake ninja-build pkg-config git
      libgtest-dev libgmock-dev libbenchmark-dev
      libssl-dev libssl3 openssl zlib1g-dev libminizip-dev
      libtinyxml-dev rapidjson-dev
      mosquitto mosquitto-clients python3 python3-paho-mqtt python3-cryptography
      curl microsocks unzip gzip libxml2-utils iproute2 binutils clang-14 clang-format-14 procps
      gnutls-bin dpkg-dev lintian"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
fi
# The broker package enables a system service; tests start their own brokers.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet mosquitto 2>/dev/null; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO systemctl stop mosquitto || true
fi
echo "setup: all packages present"
