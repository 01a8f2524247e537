#!/usr/bin/env bash
# Builds ICU's common library for the Linux program from Debian's source package, statically and
# position-independent, into PREFIX, the way build-windows-deps.sh builds it for Windows: the same
# source version with Debian's patches, the same data items kept. Linked into the program, it
# spares the package a dependency on Debian's libicuNN, whose name changes with every ICU release
# (libicu72 on Debian 12, libicu74 on Ubuntu 24.04, libicu76 on Debian 13), so one package
# installs on all of them. WebKitGTK loads the system's ICU into the same process: every symbol
# of this copy is hidden (and the link excludes the archives from the export list), so neither
# copy ever binds to the other's functions or data.
#
# Usage: build-linux-deps.sh PREFIX ICU_VERSION
# PREFIX appears only when everything is built (the work happens beside it, then one rename).
set -euo pipefail

prefix=$1
icu_version=$2
jobs=2
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
archive=http://deb.debian.org/debian
# The ICU data items read at run time: UTS #46 processing's table (NFC, case and bidi data are
# compiled into the library), and the character break iterator's rules with the root bundle
# that names them (any locale falls back to it).
icu_data_kept=(uts46.nrm brkitr/root.res brkitr/char.brk)

work=$(mktemp -d "${prefix}.work.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/prefix
mkdir -p "$stage/include" "$stage/lib"

step() { printf '[linux deps] %s\n' "$*" >&2; }

# --- sources -------------------------------------------------------------------------------
step "fetching Debian's source of icu $icu_version"
apt_dir=$work/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
# Debian serves source packages for its main suites only (not for the security suite).
cat >"$apt_dir/sources.list" <<SOURCES
deb-src [signed-by=$keyring] $archive bookworm main
deb-src [signed-by=$keyring] $archive bookworm-updates main
SOURCES
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=/nonexistent"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o "Debug::NoLocking=1" -o "APT::Sandbox::User=$(id -un)")
apt-get -qq "${apt_opts[@]}" update >&2
mkdir -p "$work/src"
(
  cd "$work/src"
  apt-get -qq "${apt_opts[@]}" source --download-only --only-source "icu=$icu_version" >&2
  # Extracting applies Debian's patches (two of ICU's are security fixes).
  dpkg-source --no-check -x icu_*.dsc icu >/dev/null
)

# --- ICU's data ----------------------------------------------------------------------------
icu_src=$work/src/icu/source
step "trimming ICU's data to ${icu_data_kept[*]}"
data_file=$(ls "$icu_src"/data/in/icudt*l.dat)
icupkg=/usr/sbin/icupkg  # icu-devtools, the same ICU version
"$icupkg" -l "$data_file" | grep -vxF -f <(printf '%s\n' "${icu_data_kept[@]}") \
  >"$work/icu-data-removed.txt"
if [ "$("$icupkg" -l "$data_file" | wc -l)" -ne "$(($(wc -l <"$work/icu-data-removed.txt") + ${#icu_data_kept[@]}))" ]; then
  echo "ICU's data lacks one of: ${icu_data_kept[*]}" >&2
  exit 1
fi
mkdir "$work/icu-data"
# The root bundle also names the line, word and sentence rules and their dictionaries, which are
# read only when such an iterator is opened (never here): their absence is no fault.
"$icupkg" --ignore-deps -r "$work/icu-data-removed.txt" "$data_file" "$work/icu-data/$(basename "$data_file")"
mv "$work/icu-data/$(basename "$data_file")" "$data_file"

# ICU's data build runs ICU's own tools (icupkg, pkgdata, ...). Debian's icu-devtools of the same
# ICU version are those tools: a tree with ICU's generated tool settings and those programs in
# bin/ serves as the tools' build (ICU's --with-cross-build), so ICU's tools are not built again.
step "preparing ICU's tools"
icu_tools=$work/icu-tools
mkdir -p "$icu_tools/bin" "$icu_tools/lib"
installed_icu=$(dpkg-query -W -f='${Version}' icu-devtools)
if [ "${installed_icu%%-*}" != "${icu_version%%-*}" ]; then
  echo "icu-devtools $installed_icu does not match ICU $icu_version" >&2
  exit 1
fi
for tool in $(dpkg-query -L icu-devtools | grep -E '/s?bin/[^/]+$'); do
  ln -s "$tool" "$icu_tools/bin/"
done
# The data build lists the trimmed package with icupkg, which would refuse it for the items that
# the root break-iterator bundle names and that were left out on purpose (see above).
rm "$icu_tools/bin/icupkg"
printf '#!/bin/sh\nexec %s --ignore-deps "$@"\n' "$icupkg" >"$icu_tools/bin/icupkg"
chmod +x "$icu_tools/bin/icupkg"
(
  cd "$icu_tools"
  "$icu_src/configure" --disable-tests --disable-samples >/dev/null
  make -s config/icucross.mk config/icucross.inc >/dev/null
)

# --- ICU -----------------------------------------------------------------------------------
step "building ICU"
mkdir -p "$work/icu-linux"
(
  cd "$work/icu-linux"
  # Static objects for a position-independent executable, every symbol hidden (a static ICU
  # build marks none for export).
  flags="-O2 -fPIC -fvisibility=hidden"
  CFLAGS="$flags" CXXFLAGS="$flags -fvisibility-inlines-hidden" \
    CPPFLAGS="-DNDEBUG -DU_STATIC_IMPLEMENTATION" \
    "$icu_src/configure" --with-cross-build="$icu_tools" \
    --prefix="$stage" --enable-static --disable-shared --with-data-packaging=static \
    --disable-tools --disable-tests --disable-samples --disable-extras --disable-icuio \
    --disable-layoutex >/dev/null
  # The common library and its data are all the program uses (no i18n library). The top level,
  # not built here, would make the output folders.
  mkdir -p lib bin
  for part in stubdata common data; do
    make -s -j"$jobs" -C "$part" >/dev/null
  done
  cp lib/libicuuc.a "$stage/lib/libqel-icuuc.a"
  # The data library is the build's own; `make install` would put a stub in its place.
  cp lib/libicudata.a "$stage/lib/libqel-icudata.a"
  mkdir -p "$stage/include/unicode"
  cp "$icu_src"/common/unicode/*.h "$stage/include/unicode/"
)

rm -rf "$prefix"
mv "$stage" "$prefix"
step "done: $prefix"
