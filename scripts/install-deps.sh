#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

pkgs=(g++ cmake make pkg-config libssl-dev libexpat1-dev googletest libgtest-dev
      libgmock-dev libbenchmark-dev unicode-data prosody python3-slixmpp openssl
      tinyproxy lua5.4)
if [ "${WITH_FUZZ:-0}" = 1 ]; then
  pkgs+=(clang-16 libclang-rt-16-dev)
fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# prosody's package starts a system instance; the tests run private ones.
if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl stop prosody 2>/dev/null || true; fi
$SUDO service prosody stop >/dev/null 2>&1 || true
$SUDO pkill -x prosody 2>/dev/null || true
$SUDO service tinyproxy stop >/dev/null 2>&1 || true
$SUDO pkill -x tinyproxy 2>/dev/null || true
exit 0
