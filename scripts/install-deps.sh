#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
# Idempotent: when everything is present it only checks and returns.
#
# It never stops, kills or disables anything. The tests run private servers
# on free ports and stop them by pid; a prosody or tinyproxy that was running
# before keeps running, untouched. While it installs prosody or tinyproxy, a
# policy-rc.d keeps their packages from starting a system instance; it is
# removed again as soon as the installation is over.
set -euo pipefail

pkgs=(g++ cmake make pkg-config libssl-dev libexpat1-dev googletest libgtest-dev
      libgmock-dev libbenchmark-dev unicode-data prosody python3-slixmpp openssl
      tinyproxy lua5.4)
if [ "${WITH_FUZZ:-0}" = 1 ]; then
  pkgs+=(clang-16 libclang-rt-16-dev)
fi
if [ -n "${EXTRA_PKGS:-}" ]; then
  read -r -a extra <<<"$EXTRA_PKGS"
  pkgs+=("${extra[@]}")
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

# The services of the packages installed now, which must not start.
services=()
for p in "${missing[@]}"; do
  case "$p" in prosody | tinyproxy) services+=("$p") ;; esac
done
policy=/usr/sbin/policy-rc.d
ours=""
if [ ${#services[@]} -gt 0 ] && [ ! -e "$policy" ]; then
  # A policy that the machine already has is left as it is.
  ours=$policy
  trap '$SUDO rm -f "$ours"' EXIT
  printf '#!/bin/sh\n# Made by nudgewire'"'"'s install-deps.sh for the length of one install.\ncase "$1" in %s) exit 101 ;; esac\nexit 0\n' \
    "$(IFS='|'; echo "${services[*]}")" | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
fi

$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
exit 0
