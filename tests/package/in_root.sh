#!/usr/bin/env bash
# Runs COMMAND inside the Debian root ROOT as a system of its own would: in a private mount
# namespace whose root directory the root is (pivot_root, not chroot: the kernel refuses user
# namespaces, which WebKit's sandbox makes, to a process whose root directory is not its mount
# namespace's), with its own /proc, /run and /tmp, the machine's /dev and /sys, and the virtual
# desktop's X sockets. Nothing mounted here is seen outside, and it all goes with the command.
#
# Usage: in_root.sh ROOT COMMAND [ARGUMENT...]  (needs root's rights)
set -euo pipefail

root=$1
shift
exec unshare --mount --propagation private -- /bin/bash -c '
set -euo pipefail
root=$1
shift
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
mount -t tmpfs -o mode=0755 tmpfs "$root/run"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
if [ -d /tmp/.X11-unix ]; then
  mkdir "$root/tmp/.X11-unix"
  mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"
fi
cd "$root"
mkdir -p .old-root
pivot_root . .old-root
cd /
umount -l /.old-root
rmdir /.old-root
exec "$@"
' in-root "$root" "$@"
