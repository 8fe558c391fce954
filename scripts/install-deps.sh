#!/usr/bin/env bash
# Installs the Debian packages of the named sets (default: build test).
#
#   install-deps.sh [build] [test] [fuzz]     EXTRA_PKGS="a b" adds packages
#
#   build  the program alone: compiler, CMake, headers (make, make install, make deb)
#   test   the tests, benchmarks and demo: GoogleTest, Google Benchmark, the
#          servers and the recipient they run privately (make check, make bench, make demo)
#   fuzz   clang and its libFuzzer runtime (make fuzz)
#
# Idempotent: when everything is present it only checks and returns.
#
# It never stops, kills or disables anything. The tests run private servers
# on free ports and stop them by pid; a server that was running before keeps
# running, untouched. While it installs, a policy-rc.d refuses every service
# start, so that no package it brings in (a server, or cron through
# tinyproxy's logrotate) starts a daemon of its own; the policy is removed as
# soon as the installation is over. A policy that the machine already has is
# left as it is, and then that one decides.
set -euo pipefail

build=(g++ make cmake pkg-config libssl-dev libexpat1-dev libidn-dev unicode-data)
test=(googletest libgtest-dev libgmock-dev libbenchmark-dev openssl python3 python3-slixmpp
      prosody lua5.4 ejabberd dnsmasq-base tinyproxy strace)
fuzz=(clang-16 libclang-rt-16-dev)

[ $# -gt 0 ] || set -- build test
pkgs=()
for set in "$@"; do
  case $set in
    build) pkgs+=("${build[@]}") ;;
    test) pkgs+=("${test[@]}") ;;
    fuzz) pkgs+=("${fuzz[@]}") ;;
    *) echo "install-deps.sh: unknown set '$set' (build, test, fuzz)" >&2; exit 2 ;;
  esac
done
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

policy=/usr/sbin/policy-rc.d
ours=""
if [ ! -e "$policy" ] && [ ! -L "$policy" ]; then
  ours=$policy
  trap '$SUDO rm -f "$ours"' EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
  printf '#!/bin/sh\n# Made by nudgewire'"'"'s install-deps.sh for the length of one install:\n# no service starts.\nexit 101\n' |
    $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
fi

$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
exit 0
