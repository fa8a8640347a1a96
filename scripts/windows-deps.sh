#!/usr/bin/env bash
# Builds the third-party libraries of the Windows build from Debian's source
# packages: static MinGW-w64 SQLite (and OpenSSL) in build-deps/mingw-w64/,
# which cmake/mingw-w64-x86_64.cmake finds by itself. The sources come from
# the archives this machine installs from, with Debian's patches applied, and
# the versions are those of the Linux build's -dev packages where they are
# installed. A second run with the same versions does nothing.
# Usage: scripts/windows-deps.sh [--print-versions]
set -euo pipefail
cd "$(dirname "$0")/.."

deps=$PWD/build-deps
prefix=$deps/mingw-w64
sources=$deps/src
work=$deps/build
apt_dir=$deps/apt
triple=x86_64-w64-mingw32
jobs=$(nproc)

if [ "${1:-}" = "--print-versions" ]; then
  cat "$prefix/VERSIONS"
  exit 0
fi

# The source version of the installed package PACKAGE, or nothing.
installed_source_version() {
  dpkg-query -W -f='${db:Status-Status} ${source:Version}\n' "$1" 2>/dev/null |
    sed -n 's/^installed //p'
}

# ---- the private apt configuration ------------------------------------------------
# deb-src entries for the archives and suites the system's own deb entries
# name; the system's configuration is only read.

apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Debug::NoLocking=1"
)

write_apt_sources() {
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  local list=$apt_dir/sources.list
  : >"$list.new"
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$file" >>"$list.new"
  done
  : >"$apt_dir/sources.list.d/system.sources.new"
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    # One paragraph per source; those with deb among their types and not
    # disabled come back as deb-src.
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*[[:space:]]deb([[:space:]]|$)/ && !/(^|\n)Enabled:[[:space:]]*no/ {
           sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print
         }' "$file" >>"$apt_dir/sources.list.d/system.sources.new"
  done
  mv "$list.new" "$list"
  mv "$apt_dir/sources.list.d/system.sources.new" "$apt_dir/sources.list.d/system.sources"
  if [ ! -s "$list" ] && [ ! -s "$apt_dir/sources.list.d/system.sources" ]; then
    echo "windows-deps: no deb entries in /etc/apt to take deb-src entries from" >&2
    exit 1
  fi
}

apt_ready=0
apt_update() {
  [ $apt_ready -eq 1 ] && return
  write_apt_sources
  echo "windows-deps: updating the source lists" >&2
  apt-get "${apt_opts[@]}" -qq update >&2
  apt_ready=1
}

# The newest source version of PACKAGE in the private lists.
candidate_source_version() {
  apt-cache "${apt_opts[@]}" showsrc "$1" 2>/dev/null |
    sed -n 's/^Version: //p' | sort -V | tail -n 1
}

# Unpacks source package NAME at VERSION into $sources and prints its folder.
fetch_source() {  # NAME VERSION
  local name=$1 version=$2
  local dir=$sources/$name-$version
  if [ ! -f "$dir/.unpacked" ]; then
    apt_update
    rm -rf "$dir" "$sources/download-$name"
    mkdir -p "$sources/download-$name"
    local log=$sources/download-$name/log
    # The files' hashes are checked by apt against the signed lists; the
    # .dsc's own signature cannot be, without Debian's keyring.
    (cd "$sources/download-$name" &&
       apt-get "${apt_opts[@]}" -o APT::Sandbox::User=root -qq source --download-only "$name=$version" &&
       dpkg-source -x "${name}_${version#*:}.dsc" "$dir") >"$log" 2>&1 ||
      { cat "$log" >&2; exit 1; }
    touch "$dir/.unpacked"
  fi
  printf '%s\n' "$dir"
}

# The version to build of the library whose Linux -dev package is DEV and
# whose source package is NAME.
wanted_version() {  # DEV NAME
  local version
  version=$(installed_source_version "$1")
  if [ -z "$version" ]; then
    apt_update
    version=$(candidate_source_version "$2")
  fi
  [ -n "$version" ] || { echo "windows-deps: no source package $2 found" >&2; exit 1; }
  printf '%s\n' "$version"
}

# Whether LIBRARY was built at VERSION (its stamp says so).
built() { [ "$(cat "$prefix/.built-$1" 2>/dev/null)" = "$2" ]; }
mark_built() { printf '%s\n' "$2" >"$prefix/.built-$1"; }

# ---- SQLite --------------------------------------------------------------------------
# The amalgamation is made by the source tree's own make rule (tclsh), then
# compiled into one static library.

build_sqlite() {
  local version=$1 src
  src=$(fetch_source sqlite3 "$version")
  echo "windows-deps: building SQLite $version"
  local dir=$work/sqlite3
  rm -rf "$dir"
  mkdir -p "$dir" "$prefix/include" "$prefix/lib"
  (cd "$dir" && "$src/configure" --disable-tcl >configure.log 2>&1 &&
     make -j"$jobs" sqlite3.c >make.log 2>&1) ||
    { tail -n 30 "$dir"/*.log >&2; exit 1; }
  "$triple-gcc" -O2 -DNDEBUG -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION \
    -c "$dir/sqlite3.c" -o "$dir/sqlite3.o"
  rm -f "$prefix/lib/libsqlite3.a"
  "$triple-ar" rcs "$prefix/lib/libsqlite3.a" "$dir/sqlite3.o"
  cp "$dir/sqlite3.h" "$src/src/sqlite3ext.h" "$prefix/include/"
  rm -rf "$dir"
}

# ---- the versions file -----------------------------------------------------------

write_versions() {
  {
    echo "Third-party libraries linked into the Windows files, built from Debian's source packages:"
    local library
    for library in "$@"; do
      printf '%s %s\n' "$library" "$(cat "$prefix/.built-$library")"
    done
  } >"$prefix/VERSIONS.new"
  mv "$prefix/VERSIONS.new" "$prefix/VERSIONS"
}

for tool in "$triple-gcc" "$triple-ar" dpkg-source tclsh make; do
  command -v "$tool" >/dev/null 2>&1 ||
    { echo "windows-deps: $tool is missing (scripts/setup.sh windows installs it)" >&2; exit 1; }
done
mkdir -p "$prefix" "$sources" "$work"

sqlite_version=$(wanted_version libsqlite3-dev sqlite3)
if built sqlite3 "$sqlite_version"; then
  echo "windows-deps: SQLite $sqlite_version is built"
else
  build_sqlite "$sqlite_version"
  mark_built sqlite3 "$sqlite_version"
fi

write_versions sqlite3
cat "$prefix/VERSIONS"
