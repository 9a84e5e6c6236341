#!/usr/bin/env bash
# Installs the MinGW-w64 cross compilers and Wine, and builds the third-party libraries that the
# Windows program links into a prefix: libpng and libjpeg-turbo from Debian's source packages,
# GoogleTest from /usr/src/googletest. Prints the prefix's path as its last line.
#
#   tools/windows/mingw-prefix.sh
#
# Idempotent: a prefix is kept under $BRENLO_MINGW_CACHE (default ~/.cache/brenlo-mingw), named by
# the versions of the sources it was built from and the compiler, and is built only when no such
# prefix exists. When apt's newest source version cannot be fetched (a mirror behind the security
# suite) an older one is built; <wanted name>.built-as then records the prefix that stands in for
# the wanted versions, so that later runs find it without fetching.
# Installing needs root (or sudo); nothing is installed when everything is there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
project=$(cd "$here/../.." && pwd)
triple=x86_64-w64-mingw32

packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev mingw-w64-tools
          wine wine64 dpkg-dev cmake make googletest xvfb xauth xdotool)

log() { echo "mingw-prefix: $*" >&2; }
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
# apt_get and install_missing, which wait for the package manager's lock.
. "$project/tools/scripts/packages.sh"

# The version apt would install of a binary package built from the source we need; its source
# package has the same version.
candidate() { apt-cache policy "$1" | awk '/Candidate:/ { print $2 }'; }

# deb-src lines for the suites the system already uses, so that apt-get source finds them.
enable_sources() {
  local list=/etc/apt/sources.list.d/brenlo-deb-src.sources
  [ -f "$list" ] && return 0
  log "adding deb-src lines ($list)"
  local tmp; tmp=$(mktemp)
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$tmp"
  else
    grep -h '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' > "$tmp"
    list=/etc/apt/sources.list.d/brenlo-deb-src.list
  fi
  $SUDO install -m 644 "$tmp" "$list"
  rm -f "$tmp"
  apt_get update -qq
}

configure_cross() { # <source folder> <build folder> [cmake arguments...]
  local src=$1 build=$2; shift 2
  cmake -S "$src" -B "$build" -G "Unix Makefiles" \
    -DCMAKE_TOOLCHAIN_FILE="$project/cmake/MinGW-w64-x86_64.cmake" \
    -DBRENLO_MINGW_PREFIX="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DBRENLO_WINE_PROGRAM=BRENLO_WINE_PROGRAM-NOTFOUND \
    "$@" >/dev/null
  cmake --build "$build" -j "$jobs" >/dev/null
  cmake --install "$build" >/dev/null
}

build_libjpeg() {
  local src; src=$(ls -d "$work"/libjpeg-turbo-*/ | head -1)
  configure_cross "$src" "$work/jpeg-build" -DWITH_SIMD=OFF -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
    -DWITH_TURBOJPEG=OFF -DWITH_JPEG8=OFF
  # JUCE defines JPEG_INTERNALS and so includes the library's internal header.
  install -m 644 "$src/jpegint.h" "$prefix/include/"
  # JUCE includes jpeglib.h inside its own namespace after <windows.h>, which has already
  # defined `boolean` outside it: the typedef must be made there again.
  sed -i -e 's|^#ifndef __RPCNDR_H__.*$|#if 1 /* boolean is needed again inside JUCE'"'"'s namespace */|' "$prefix/include/jconfig.h"
  ! grep -q "__RPCNDR_H__" "$prefix/include/jconfig.h" || {
    log "jconfig.h still guards its boolean typedef"; exit 1; }
}

build_libpng() {
  local src; src=$(ls -d "$work"/libpng1.6-*/ | head -1)
  configure_cross "$src" "$work/png-build" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
    -DPNG_EXECUTABLES=OFF -DSKIP_INSTALL_EXECUTABLES=ON -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_FILES=OFF
}

build_gtest() {
  configure_cross /usr/src/googletest "$work/gtest-build" -DBUILD_GMOCK=ON -Dgtest_force_shared_crt=ON
}

# Fetches and unpacks a source package into $work: the wanted version, else the newest other
# version that the archive serves (a mirror may lag behind the security suite). Sets fetched to
# the version fetched.
fetch_source() { # <source package> <version>
  local name=$1 version=$2 v
  for v in "$version" $(apt-cache showsrc --only-source "$name" | awk '/^Version:/ { print $2 }' | sort -rV); do
    if (cd "$work" && apt-get source -qq "$name=$v" >/dev/null 2>&1); then
      [ "$v" = "$version" ] || log "$name $version could not be fetched; using $v"
      echo "$name $v" >> "$work/SOURCES"
      fetched=$v
      return 0
    fi
  done
  log "no version of $name could be fetched"
  exit 1
}

install_missing mingw-prefix "${packages[@]}"
png_version=$(candidate libpng-dev)
jpeg_version=$(candidate libjpeg62-turbo-dev)
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
compiler_version=$($triple-g++-posix -dumpfullversion)
# The contents only: every checkout of the same scripts, wherever it lies, finds the same prefix.
script_hash=$(cat "$0" "$project/cmake/MinGW-w64-x86_64.cmake" | sha256sum | cut -c1-12)
prefix_name() { # <libpng version> <libjpeg-turbo version>
  local key="png-$1.jpeg-$2.gtest-$gtest_version.gcc-$compiler_version.$script_hash"
  echo "${key//[^A-Za-z0-9.+-]/_}"
}
wanted=$(prefix_name "$png_version" "$jpeg_version")

cache=${BRENLO_MINGW_CACHE:-$HOME/.cache/brenlo-mingw}
# The prefix of the wanted versions, or the one recorded to stand in for them.
found_prefix() {
  local name=$wanted
  [ -f "$cache/$wanted.built-as" ] && name=$(cat "$cache/$wanted.built-as")
  [ -n "$name" ] && [ -f "$cache/$name/.complete" ] && echo "$cache/$name"
}
if prefix=$(found_prefix); then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if ! prefix=$(found_prefix); then
  jobs=$(nproc)
  work=$(mktemp -d /tmp/brenlo-mingw-work.XXXXXX)
  prefix=
  # A prefix is marked complete only at its end; an unfinished one is removed.
  trap 'rm -rf "$work"; [ -z "$prefix" ] || [ -f "$prefix/.complete" ] || rm -rf "$prefix"' EXIT
  enable_sources
  fetch_source libpng1.6 "$png_version"; png_built=$fetched
  fetch_source libjpeg-turbo "$jpeg_version"; jpeg_built=$fetched
  built=$(prefix_name "$png_built" "$jpeg_built")
  if [ ! -f "$cache/$built/.complete" ]; then
    prefix=$cache/$built
    log "building the third-party prefix $prefix"
    # Installed files name their own folder (pkg-config, CMake packages): build in place.
    rm -rf "$prefix"
    mkdir -p "$prefix"
    cp "$work/SOURCES" "$prefix/SOURCES"
    build_libjpeg
    build_libpng
    build_gtest
    touch "$prefix/.complete"
  fi
  prefix=$cache/$built
  if [ "$built" != "$wanted" ]; then
    echo "$built" > "$cache/$wanted.built-as.tmp"
    mv "$cache/$wanted.built-as.tmp" "$cache/$wanted.built-as"
  fi
fi
echo "$prefix"
