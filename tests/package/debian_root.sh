#!/usr/bin/env bash
# Makes (once) and prints a Debian root for the package tests: `debootstrap` of SUITE from
# Debian's archive with AppArmor's parser, a session bus and the tools that add a user, kept in
# the user's cache folder under a key of the suite and this recipe, so later runs only bring its
# package lists up to date. The packages that the product's package pulls in are kept in the
# root's own apt cache between runs, so a later install downloads nothing it already has.
#
# Usage: debian_root.sh SUITE  (prints the root's folder; needs root's rights)
set -euo pipefail

suite=$1
archive=http://deb.debian.org/debian
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
# What the tests run inside the root besides the package and its dependencies.
extra_packages=apparmor,dbus,dbus-user-session,passwd,ca-certificates

cache_root=${XDG_CACHE_HOME:-$HOME/.cache}
key=$(printf '%s;%s' "$suite" "$(sha256sum "$0" | cut -c1-64)" | sha256sum | cut -c1-16)
root=$cache_root/qel-ai/debian-roots/$suite-$key
mkdir -p "$(dirname "$root")"

step() { printf '[debian root] %s\n' "$*" >&2; }

# Two runs at once make it once.
exec 9>"$root.lock"
flock 9
if [ ! -e "$root/.complete" ]; then
  step "debootstrap $suite into $root (about a minute, once)"
  rm -rf "$root" "$root.work"
  debootstrap --variant=minbase --keyring="$keyring" --include="$extra_packages" \
    "$suite" "$root.work" "$archive" >&2
  # Keep downloaded packages for the next install.
  echo 'Binary::apt::APT::Keep-Downloaded-Packages "true";' \
    >"$root.work/etc/apt/apt.conf.d/01keep-debs"
  rm -f "$root.work/etc/apt/apt.conf.d/docker-clean"
  touch "$root.work/.complete"
  mv "$root.work" "$root"
fi
step "updating $suite's package lists"
chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get -qq update >&2
printf '%s\n' "$root"
