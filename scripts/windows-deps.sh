#!/usr/bin/env bash
# Builds the third-party libraries of the Windows build from Debian's source
# packages: static MinGW-w64 SQLite and OpenSSL in build-deps/mingw-w64/,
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

# The source versions of PACKAGE in the private lists, newest first.
listed_source_versions() {
  apt-cache "${apt_opts[@]}" showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -urV
}

# Unpacks source package NAME at VERSION into $sources and sets `src` to its
# folder; false when the archive does not give it.
fetch_source() {  # NAME VERSION
  local name=$1 version=$2
  src=$sources/$name-$version
  [ -f "$src/.unpacked" ] && return 0
  local download=$sources/download-$name
  rm -rf "$src" "$download"
  mkdir -p "$download"
  # The files' hashes are checked by apt against the signed lists; the
  # .dsc's own signature cannot be, without Debian's keyring.
  if ! (cd "$download" &&
          apt-get "${apt_opts[@]}" -o APT::Sandbox::User=root -qq source --download-only "$name=$version" &&
          dpkg-source -x "${name}_${version#*:}.dsc" "$src") >"$download.log" 2>&1; then
    sed 's/^/  /' "$download.log" >&2
    rm -rf "$src" "$download"
    return 1
  fi
  # dpkg-source leaves copies of the tarballs beside the folder.
  rm -rf "$download" "$download.log" "$sources/${name}_"*.tar.*
  touch "$src/.unpacked"
}

# Makes LIBRARY from source package NAME with BUILD VERSION SOURCE_DIR, at
# the version of the installed Linux package DEV. When the archive no longer
# has that one (a machine not upgraded since) or it cannot be fetched, the
# newest that can be is taken. What was built, and for which installed
# version, is stamped: the next run with that installed version does nothing.
provide() {  # LIBRARY DEV NAME BUILD
  local library=$1 dev=$2 name=$3 build=$4 installed version listed
  installed=$(installed_source_version "$dev")
  if [ -n "$installed" ] && [ -f "$prefix/.built-$library" ] &&
     [ "$(cat "$prefix/.for-$library" 2>/dev/null)" = "$installed" ]; then
    echo "windows-deps: $library $(cat "$prefix/.built-$library") is built"
    return
  fi
  apt_update
  listed=$(listed_source_versions "$name")
  [ -n "$listed" ] || { echo "windows-deps: no source package $name in the lists" >&2; exit 1; }
  if [ -n "$installed" ] && grep -qxF -- "$installed" <<<"$listed"; then
    listed=$(printf '%s\n' "$installed"; grep -vxF -- "$installed" <<<"$listed" || true)
  elif [ -n "$installed" ]; then
    echo "windows-deps: $name $installed (the installed $dev) is not in the archive; taking the newest there" >&2
  fi
  for version in $listed; do
    if [ "$(cat "$prefix/.built-$library" 2>/dev/null)" = "$version" ]; then
      echo "windows-deps: $library $version is built"
    elif fetch_source "$name" "$version"; then
      echo "windows-deps: building $library $version"
      rm -f "$prefix/.built-$library"
      "$build" "$version" "$src"
      printf '%s\n' "$version" >"$prefix/.built-$library"
    else
      echo "windows-deps: $name $version could not be fetched" >&2
      continue
    fi
    printf '%s\n' "$installed" >"$prefix/.for-$library"
    return
  done
  echo "windows-deps: no version of $name could be fetched" >&2
  exit 1
}

# ---- SQLite --------------------------------------------------------------------------
# With the SQLITE_* options of Debian's own build (debian/rules), so it
# behaves as the Linux library does (file: URIs, secure delete, limits). Some
# shape the parser, so the amalgamation is made with them by the source
# tree's own rule (tclsh), then compiled into one static library.

build_sqlite() {  # VERSION SOURCE_DIR
  local src=$2
  local dir=$work/sqlite3 defines
  defines=$(grep -o -- '-DSQLITE_[A-Z0-9_]*\(=[0-9A-Za-z_]*\)\?' "$src/debian/rules" | sort -u | tr '\n' ' ')
  [ -n "$defines" ] || { echo "windows-deps: no SQLITE_ options in $src/debian/rules" >&2; exit 1; }
  rm -rf "$dir"
  mkdir -p "$dir" "$prefix/include" "$prefix/lib"
  # shellcheck disable=SC2086
  (cd "$dir" && CFLAGS="-O2 $defines" "$src/configure" --disable-tcl >configure.log 2>&1 &&
     make -j"$jobs" sqlite3.c >make.log 2>&1 &&
     "$triple-gcc" -O2 -fno-strict-aliasing -DNDEBUG $defines -c sqlite3.c -o sqlite3.o >compile.log 2>&1) ||
    { tail -n 30 "$dir"/*.log >&2; exit 1; }
  rm -f "$prefix/lib/libsqlite3.a"
  "$triple-ar" rcs "$prefix/lib/libsqlite3.a" "$dir/sqlite3.o"
  cp "$dir/sqlite3.h" "$src/src/sqlite3ext.h" "$prefix/include/"
  mkdir -p "$prefix/licenses"
  cp "$src/LICENSE.md" "$prefix/licenses/sqlite.md"
  rm -rf "$dir"
}

# ---- OpenSSL -------------------------------------------------------------------------
# Static, with no configuration file: a static OpenSSL reads openssl.cnf from
# the folder fixed at build time, which on Windows any user may create. The
# library loads none by itself (no-autoload-config) and kqClient asks for
# none; the folder named is one kq never makes. Providers are built in
# (no-module), so none is loaded from a folder either. Configure takes a
# Windows path for a relative one on this host and puts the prefix before
# it, so the folders are given to make as well.

OpensslDir=C:/kq-no-openssl-config
openssl_dirs=(OPENSSLDIR="$OpensslDir" ENGINESDIR="$OpensslDir/engines" MODULESDIR="$OpensslDir/modules")

build_openssl() {  # VERSION SOURCE_DIR
  local src=$2
  local dir=$work/openssl
  rm -rf "$dir"
  mkdir -p "$dir"
  (cd "$dir" &&
     "$src/Configure" mingw64 no-shared no-tests no-module no-autoload-config \
       --cross-compile-prefix="$triple-" --prefix="$prefix" --libdir=lib \
       --openssldir="$OpensslDir" >configure.log 2>&1 &&
     make -j"$jobs" "${openssl_dirs[@]}" build_libs >make.log 2>&1 &&
     make "${openssl_dirs[@]}" install_dev >install.log 2>&1) ||
    { tail -n 30 "$dir"/*.log >&2; exit 1; }
  # Its licence goes with the files it is linked into.
  mkdir -p "$prefix/licenses"
  cp "$src/LICENSE.txt" "$prefix/licenses/openssl.txt"
  rm -rf "$dir"
}

# ---- the versions file -----------------------------------------------------------

# One line per library: its name and the Debian source version built.
write_versions() {
  {
    echo "# Built from Debian's source packages by scripts/windows-deps.sh"
    local library
    for library in "$@"; do
      printf '%s %s\n' "$library" "$(cat "$prefix/.built-$library")"
    done
  } >"$prefix/VERSIONS.new"
  mv "$prefix/VERSIONS.new" "$prefix/VERSIONS"
}

for tool in "$triple-gcc" "$triple-ar" dpkg-source tclsh make perl; do
  command -v "$tool" >/dev/null 2>&1 ||
    { echo "windows-deps: $tool is missing (scripts/setup.sh windows installs it)" >&2; exit 1; }
done
mkdir -p "$prefix" "$sources" "$work"

started=$SECONDS
provide sqlite3 libsqlite3-dev sqlite3 build_sqlite
provide openssl libssl-dev openssl build_openssl
write_versions sqlite3 openssl
cat "$prefix/VERSIONS"
echo "windows-deps: ready in $((SECONDS - started)) s"
