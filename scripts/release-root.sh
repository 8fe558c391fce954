#!/usr/bin/env bash
# Runs a command of the README on a fresh, current Debian release, in a
# minimal root of its own: what a user of that release has.
#
#   scripts/release-root.sh 13 make check      # Debian 13 (trixie)
#   scripts/release-root.sh 12 make demo       # Debian 12 (bookworm)
#
# The root is made once with debootstrap (--variant=minbase, from the mirror
# that this machine's apt uses, with the release's updates and security
# suites), kept under /var/tmp/nudgewire-roots, and brought up to date when
# its package lists are older than 12 hours. Each run takes a copy of it with
# a standard /etc/hosts (localhost is 127.0.0.1 and ::1), puts a clean clone
# of the committed HEAD in /project and runs the command there as root, with
# nothing installed beforehand but make: everything else comes from the
# command itself. Downloaded packages are kept between runs.
#
# Needs root (sudo when not root) for debootstrap, mounts and chroot. It
# stops nothing but what ran inside its own copy, and removes that copy.
# Exit status: that of the command.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

case "${1:-}" in
  12|bookworm) codename=bookworm; version=12 ;;
  13|trixie) codename=trixie; version=13 ;;
  *) echo "usage: $0 12|13 command..." >&2; exit 2 ;;
esac
shift
[ $# -gt 0 ] || { echo "usage: $0 12|13 command..." >&2; exit 2; }
if [ "$(id -u)" -ne 0 ]; then
  exec sudo -- "$0" "$version" "$@"
fi
top=$(git -C "$here" rev-parse --show-toplevel) || { echo "release-root.sh: not in a git checkout" >&2; exit 2; }

cache=${NW_ROOT_CACHE:-/var/tmp/nudgewire-roots}
base=$cache/$codename
archives=$cache/$codename-archives
mkdir -p "$cache" "$archives"

sources() {  # the first URI of this machine's apt sources that grep's arguments select
  { sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | tr ' ' '\n'
    awk '$1 == "deb" {print $2}' /etc/apt/sources.list 2>/dev/null; } | grep "$@" | head -n 1
}
mirror=$(sources -v security)
security=$(sources security)
[ -n "$mirror" ] || { echo "release-root.sh: no Debian mirror in this machine's apt sources" >&2; exit 2; }

log=$cache/$codename.log
if [ ! -x "$base/usr/bin/apt-get" ]; then
  bash "$here/scripts/install-deps.sh" root >&2 || exit 2
  echo "making a minimal Debian $version root in $base (once; a few minutes)" >&2
  rm -rf "$base.new"
  if ! debootstrap --variant=minbase "$codename" "$base.new" "$mirror" >"$log" 2>&1; then
    echo "release-root.sh: debootstrap failed; see $log" >&2; exit 2
  fi
  {
    printf 'Types: deb\nURIs: %s\nSuites: %s %s-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$mirror" "$codename" "$codename"
    if [ -n "$security" ]; then
      printf '\nTypes: deb\nURIs: %s\nSuites: %s-security\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
        "$security" "$codename"
    fi
  } >"$base.new/etc/apt/sources.list.d/debian.sources"
  rm -f "$base.new/etc/apt/sources.list"
  cp /etc/resolv.conf "$base.new/etc/resolv.conf"
  if ! chroot "$base.new" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
      /bin/sh -c 'apt-get update -qq && apt-get install -y -qq --no-install-recommends make' \
      >>"$log" 2>&1; then
    echo "release-root.sh: installing make in the new root failed; see $log" >&2; exit 2
  fi
  mv "$base.new" "$base"
fi
# A user's machine has today's updates.
if [ -z "$(find "$base/var/lib/apt/lists" -maxdepth 1 -name '*Packages*' -mmin -720 2>/dev/null | head -n 1)" ]; then
  cp /etc/resolv.conf "$base/etc/resolv.conf"
  chroot "$base" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    /bin/sh -c 'apt-get update -qq && apt-get upgrade -y -qq' >>"$log" 2>&1 ||
    echo "release-root.sh: updating the cached root failed; going on with it as it is" >&2
fi

work=$(mktemp -d "$cache/run-$codename-XXXXXX")
mounted=()
cleanup() {
  local pid m i
  # Whatever the command left running inside the copy (a demo's server) is its own.
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = "$work" ] && kill -9 "$pid" 2>/dev/null
  done
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    m=${mounted[i]}
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null
  done
  for m in "${mounted[@]}"; do
    if mountpoint -q "$m" 2>/dev/null; then
      echo "release-root.sh: $m is still mounted; $work is left in place" >&2
      return
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

cp -a "$base/." "$work/" || exit 2
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$work/etc/hosts"
printf 'debian%s\n' "$version" >"$work/etc/hostname"
cp /etc/resolv.conf "$work/etc/resolv.conf"
git clone -q "$top" "$work/project" || exit 2

mnt() {  # mount args... target: remembered for the clean-up
  mount "$@" && mounted+=("${@: -1}")
}
# The root is a mount point of its own, as on a machine, so that a private
# mount namespace can be made inside it (unshare -m).
mnt --bind "$work" "$work" || exit 2
mnt -t proc proc "$work/proc" || exit 2
mnt --bind /dev "$work/dev" || exit 2
mnt -t devpts devpts "$work/dev/pts" || true
mnt --bind "$archives" "$work/var/cache/apt/archives" || exit 2

echo "running '$*' on $(git -C "$top" log -1 --format='%h %s') in a fresh Debian $version root" >&2
start=$(date +%s)
chroot "$work" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
  LANG=C.UTF-8 TERM="${TERM:-dumb}" /bin/bash -c 'cd /project && exec "$@"' release-root "$@"
status=$?
echo "'$*' on Debian $version exited with $status after $(( $(date +%s) - start )) s" >&2
exit $status
