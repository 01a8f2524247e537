#!/usr/bin/env bash
# Builds the Windows build's third-party libraries for MinGW-w64 from Debian's own source
# packages (Debian packages no MinGW build of them), statically, into PREFIX:
#   - Brotli's decoder (and its encoder, which only the tests use). The shell only ever decodes its own assets, compressed at build time,
#     never bytes from outside; so the decoder fix that Debian ships only in its security suite
#     (the security suite's sources are not served) does not reach anything this program reads.
#   - ICU's common library (UTS #46 and normalisation for the URL parser, grapheme clusters for
#     shortening file names), with its data trimmed to the items those use.
# Debian's own patches are applied (dpkg-source does it). Sources come through a private apt
# configuration in a temporary folder, so the machine's apt setup is never touched.
#
# Usage: build-windows-deps.sh PREFIX BROTLI_VERSION ICU_VERSION
# PREFIX appears only when everything is built (the work happens beside it, then one rename).
set -euo pipefail

prefix=$1
brotli_version=$2
icu_version=$3
host=x86_64-w64-mingw32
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
mkdir -p "$stage/include" "$stage/lib" "$stage/bin"

step() { printf '[windows deps] %s\n' "$*" >&2; }

# --- sources -------------------------------------------------------------------------------
step "fetching Debian sources: brotli $brotli_version, icu $icu_version"
apt_dir=$work/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
# Debian serves source packages for its main suites only (not for the security suite).
cat >"$apt_dir/sources.list" <<EOF
deb-src [signed-by=$keyring] $archive bookworm main
deb-src [signed-by=$keyring] $archive bookworm-updates main
EOF
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=/nonexistent"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o "Debug::NoLocking=1" -o "APT::Sandbox::User=$(id -un)")
apt-get -qq "${apt_opts[@]}" update >&2
mkdir -p "$work/src"
(
  cd "$work/src"
  apt-get -qq "${apt_opts[@]}" source --download-only --only-source "brotli=$brotli_version" >&2
  apt-get -qq "${apt_opts[@]}" source --download-only --only-source "icu=$icu_version" >&2
  # Extracting applies Debian's patches (two of ICU's are security fixes).
  dpkg-source --no-check -x brotli_*.dsc brotli >/dev/null
  dpkg-source --no-check -x icu_*.dsc icu >/dev/null
)

# --- Brotli ---------------------------------------------------------------------------------
step "building Brotli"
brotli_src=$work/src/brotli
brotli_obj=$work/brotli-obj
for part in common dec enc; do
  mkdir -p "$brotli_obj/$part"
  for source in "$brotli_src"/c/$part/*.c; do
    $host-gcc-posix -O2 -DNDEBUG -I"$brotli_src/c/include" -c "$source" \
      -o "$brotli_obj/$part/$(basename "${source%.c}").o"
  done
  $host-gcc-ar-posix rcs "$stage/lib/libbrotli$part.a" "$brotli_obj/$part"/*.o
done
cp -r "$brotli_src/c/include/brotli" "$stage/include/"

# --- ICU -----------------------------------------------------------------------------------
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
# icupkg names the package after the output file: keep the name.
mkdir "$work/icu-data"
# The root bundle also names the line, word and sentence rules and their dictionaries, which are
# read only when such an iterator is opened (never here): their absence is no fault.
"$icupkg" --ignore-deps -r "$work/icu-data-removed.txt" "$data_file" "$work/icu-data/$(basename "$data_file")"
mv "$work/icu-data/$(basename "$data_file")" "$data_file"

# ICU's cross build runs ICU's own tools of the build machine (icupkg, pkgdata, ...) to package
# the data. Debian's icu-devtools of the same ICU version are those tools: a build tree with just
# ICU's generated cross-build settings and those programs in bin/ serves instead of a whole
# native build of ICU.
step "preparing ICU's build-machine tools"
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
# ICU's data build lists the trimmed package with icupkg, which would refuse it for the items
# that the root break-iterator bundle names and that were left out on purpose (see above).
rm "$icu_tools/bin/icupkg"
printf '#!/bin/sh\nexec %s --ignore-deps "$@"\n' "$icupkg" >"$icu_tools/bin/icupkg"
chmod +x "$icu_tools/bin/icupkg"
(
  cd "$icu_tools"
  "$icu_src/configure" --disable-tests --disable-samples >/dev/null
  make -s config/icucross.mk config/icucross.inc >/dev/null
)

step "building ICU for Windows"
mkdir -p "$work/icu-windows"
(
  cd "$work/icu-windows"
  CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-gcc-ar-posix RANLIB=$host-gcc-ranlib-posix \
    CFLAGS="-O2" CXXFLAGS="-O2" CPPFLAGS="-DNDEBUG" \
    "$icu_src/configure" --host=$host --with-cross-build="$icu_tools" \
    --prefix="$stage" --enable-static --disable-shared --with-data-packaging=static \
    --disable-tools --disable-tests --disable-samples --disable-extras --disable-icuio \
    --disable-layoutex >/dev/null
  # The common library and its data are all the URL parser uses (no i18n library). The top
  # level, not built here, would make the output folders.
  mkdir -p lib bin
  for part in stubdata common data; do
    make -s -j"$jobs" -C "$part" >/dev/null
  done
  cp lib/libsicuuc.a "$stage/lib/"
  # The data library is the build's own; `make install` would put a stub in its place.
  cp lib/sicudt.a "$stage/lib/libsicudt.a"
  mkdir -p "$stage/include/unicode"
  cp "$icu_src"/common/unicode/*.h "$stage/include/unicode/"
)
rm -rf "$stage/bin"

rm -rf "$prefix"
mv "$stage" "$prefix"
step "done: $prefix"
