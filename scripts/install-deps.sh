#!/usr/bin/env bash
# Installs the Debian packages of the named sets (default: build test).
#
#   install-deps.sh [build] [test] [fuzz] [root]     EXTRA_PKGS="a b" adds packages
#
#   build  the program alone: compiler, CMake, headers (make, make install, make deb)
#   test   the tests, benchmarks and demo: GoogleTest, Google Benchmark, the
#          servers and the recipient they run privately (make check, make bench, make demo)
#   fuzz   clang and its libFuzzer runtime (make fuzz): the newest clang-N
#          that comes with its libclang-rt-N-dev in this release
#   root   debootstrap, for a fresh root of another release (scripts/release-root.sh)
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

# The newest clang whose libFuzzer runtime the release offers with it:
# clang-N and libclang-rt-N-dev. A pair that is installed already is kept.
# Prints N; nothing when apt knows of no such pair.
newest_clang() {
  local n
  for n in $(dpkg-query -W -f='${Package} ${Status}\n' 'clang-[0-9]*' 2>/dev/null |
             sed -n 's/^clang-\([0-9][0-9]*\) .*install ok installed$/\1/p' | sort -rn); do
    if dpkg-query -W -f='${Status}' "libclang-rt-$n-dev" 2>/dev/null | grep -q 'install ok installed'; then
      echo "$n"; return
    fi
  done
  for n in $(apt-cache pkgnames clang- 2>/dev/null | sed -n 's/^clang-\([0-9][0-9]*\)$/\1/p' | sort -rn); do
    if apt-cache show "clang-$n" "libclang-rt-$n-dev" >/dev/null 2>&1; then
      echo "$n"; return
    fi
  done
}

[ $# -gt 0 ] || set -- build test
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
pkgs=()
for set in "$@"; do
  case $set in
    build) pkgs+=("${build[@]}") ;;
    test) pkgs+=("${test[@]}") ;;
    root) pkgs+=(debootstrap) ;;
    fuzz)
      n=$(newest_clang)
      if [ -z "$n" ]; then
        # A fresh machine's package lists may be empty until the first update.
        $SUDO apt-get update -qq
        n=$(newest_clang)
      fi
      [ -n "$n" ] || { echo "install-deps.sh: no clang-N with libclang-rt-N-dev in this release" >&2; exit 1; }
      pkgs+=("clang-$n" "libclang-rt-$n-dev") ;;
    *) echo "install-deps.sh: unknown set '$set' (build, test, fuzz, root)" >&2; exit 2 ;;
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
