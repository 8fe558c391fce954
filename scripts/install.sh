#!/usr/bin/env bash
# make install / make uninstall, and the package's install step.
#
#   PREFIX=/usr SYSCONFDIR=/etc [DESTDIR=stage] [BUILD=build] install.sh install|uninstall
#   ... install.sh install --for-package
#
# The program reads nudgewire.ini beside the path it is started by, and from
# the current directory when it is found through PATH. So it is installed out
# of PATH, as PREFIX/lib/nudgewire/nudgewire beside a symbolic link to
# SYSCONFDIR/nudgewire/nudgewire.ini, and PREFIX/bin/nudgewire is a launcher
# that starts it by that absolute path: every run reads the one configuration.
# An existing configuration is never replaced, and uninstall leaves it.
#
# install strips the program and notes the directories it makes, so that
# uninstall removes those it leaves empty (never one that was there before).
# With --for-package it does neither: the package build strips and keeps the
# debugging symbols apart, and the package manager knows its directories.
set -euo pipefail
cd "$(dirname "$0")/.."
action=${1:-}
package=0
case ${2:-} in
  "") ;;
  --for-package) [ "$action" = install ] && package=1 ;;
esac
if [ $# -gt 2 ] || { [ $# -eq 2 ] && [ $package = 0 ]; }; then
  echo "usage: install.sh install [--for-package] | uninstall" >&2
  exit 2
fi
prefix=${PREFIX:-/usr/local}
etc=${SYSCONFDIR:-/etc}
dest=${DESTDIR:-}
build=${BUILD:-build}
for dir in "$prefix" "$etc"; do
  case $dir in
    /*) ;;
    *) echo "install.sh: PREFIX and SYSCONFDIR must be absolute paths: '$dir'" >&2; exit 2 ;;
  esac
done

conf=$etc/nudgewire/nudgewire.ini  # as the installed system sees it
lib=$dest$prefix/lib/nudgewire
launcher=$dest$prefix/bin/nudgewire
man=$dest$prefix/share/man/man1/nudgewire.1
doc=$dest$prefix/share/doc/nudgewire
made_record=$lib/made-directories  # NUL-separated paths

case $action in
install)
  made=()
  for dir in "$lib" "$(dirname "$launcher")" "$(dirname "$man")" "$doc/examples" "$(dirname "$dest$conf")"; do
    while [ ! -e "$dir" ] && [ ! -L "$dir" ]; do
      made+=("$dir")
      dir=$(dirname "$dir")
    done
  done
  if [ $package = 1 ]; then
    install -D -m 755 "$build/nudgewire" "$lib/nudgewire"
  else
    install -D -s -m 755 "$build/nudgewire" "$lib/nudgewire"
  fi
  ln -sfn "$conf" "$lib/nudgewire.ini"
  # The program's path in single quotes, each quote in it written as '\''.
  quoted="'${prefix//\'/\'\\\'\'}/lib/nudgewire/nudgewire'"
  install -d "$(dirname "$launcher")"
  rm -f "$launcher"
  printf '#!/bin/sh\n# Started by its absolute path, nudgewire reads the nudgewire.ini beside it.\nexec %s "$@"\n' \
    "$quoted" >"$launcher"
  chmod 755 "$launcher"
  if [ -e "$dest$conf" ] || [ -L "$dest$conf" ]; then
    echo "install.sh: $dest$conf exists; left as it is"
  else
    install -D -m 640 doc/nudgewire.ini.example "$dest$conf"
  fi
  install -D -m 644 "$build/nudgewire.1" "$man"
  install -d "$doc"
  install -m 644 README.md LICENSE "$doc"
  shopt -s nullglob
  examples=(doc/examples/*)
  if [ ${#examples[@]} -gt 0 ]; then
    install -d "$doc/examples"
    cp -R "${examples[@]}" "$doc/examples/"
  fi
  if [ $package = 0 ]; then
    # Added to what an earlier install noted: those directories are still ours.
    if [ ${#made[@]} -gt 0 ]; then printf '%s\0' "${made[@]}" >>"$made_record"; fi
    touch "$made_record"
  fi
  ;;
uninstall)
  made=()
  if [ -f "$made_record" ]; then
    while IFS= read -r -d '' dir; do made+=("$dir"); done <"$made_record"
  fi
  rm -f "$lib/nudgewire" "$lib/nudgewire.ini" "$made_record" "$launcher" "$man"
  rm -rf "$doc"
  if [ -d "$lib" ]; then rmdir --ignore-fail-on-non-empty "$lib"; fi
  # Deepest first: a path sorts after its parent, so in reverse before it.
  if [ ${#made[@]} -gt 0 ]; then
    printf '%s\0' "${made[@]}" | sort -zru | while IFS= read -r -d '' dir; do
      if [ -d "$dir" ] && [ ! -L "$dir" ]; then rmdir --ignore-fail-on-non-empty "$dir"; fi
    done
  fi
  if [ -e "$dest$conf" ]; then echo "install.sh: $dest$conf is kept"; fi
  ;;
*)
  echo "usage: install.sh install [--for-package] | uninstall" >&2
  exit 2
  ;;
esac
