#!/usr/bin/env bash
# Installs the Debian packages kq needs that this machine lacks; windows and
# all then build the Windows build's libraries (scripts/windows-deps.sh).
# Usage: scripts/setup.sh [base|test|windows|all]   (default: base)
set -euo pipefail

# libssl-dev: kqSim's TLS listener; openssl: the test certificates.
# kqRelay: its HTTP server's request parser (on Asio, below), its
# configuration (toml++) and its JSON; curl: scripts/relay-demo.sh's calls;
# libcurl (OpenSSL flavour): the webhooks' client.
base=(cmake make g++ libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev libssl-dev openssl
  libhttp-parser-dev libtomlplusplus-dev nlohmann-json3-dev curl libcurl4-openssl-dev)
# Header-only: its recommended packages (a Boost tree among them) are not needed.
lean=(libasio-dev)
test_extra=(clang libclang-rt-dev valgrind)
# The Python binding's tests (Debian's python3 and pytest) and its
# pip install (setuptools, as the pyproject's build backend, offline).
python=(python3 python3-pytest python3-setuptools)
# The status page's test in headless Chromium (driven by selenium through
# Debian's chromedriver), the scrape test against a real Prometheus and
# promtool's check of the relay's /metrics text.
test_extra+=(chromium chromium-driver python3-selenium prometheus)
# The C# binding's tests: Mono's compiler (it brings System.Core, which Task
# and Linq need) and runtime; their recommendations (binfmt, pkg-config) are not.
dotnet=(mono-mcs mono-runtime)
# The package stage: dpkg-shlibdeps (dpkg-dev, which calls file) for the
# .deb's dependencies, pkg-config for the consumer build, systemd for
# systemd-analyze verify of kqrelay.service, adduser for the .deb's postinst
# (dpkg -i installs no dependency).
packaging=(dpkg-dev file pkgconf systemd adduser)
# The Windows build, and its SQLite and OpenSSL made from Debian's source
# packages: dpkg-dev unpacks them, tclsh makes SQLite's amalgamation, perl
# runs OpenSSL's Configure.
windows=(g++-mingw-w64-x86-64 wine wine64 dpkg-dev xz-utils make tcl8.6 perl)

windows_deps=0
case "${1:-base}" in
  base) wanted=("${base[@]}") ;;
  test) wanted=("${base[@]}" "${test_extra[@]}" "${python[@]}" "${packaging[@]}") ;;
  windows) wanted=("${windows[@]}"); windows_deps=1 ;;
  all) wanted=("${base[@]}" "${test_extra[@]}" "${python[@]}" "${packaging[@]}" "${windows[@]}"); windows_deps=1 ;;
  *) echo "usage: $0 [base|test|windows|all]" >&2; exit 2 ;;
esac

# Packages of the list that are not installed yet.
missing_of() {
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
      || printf '%s\n' "$package"
  done
}
mapfile -t missing < <(missing_of "${wanted[@]}")
lean_wanted=("${lean[@]}")
case "${1:-base}" in test|all) lean_wanted+=("${dotnet[@]}") ;; esac
mapfile -t missing_lean < <(missing_of "${lean_wanted[@]}")

if [ ${#missing[@]} -gt 0 ] || [ ${#missing_lean[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
  fi
  if [ ${#missing_lean[@]} -gt 0 ]; then
    echo "Installing without recommendations: ${missing_lean[*]}"
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing_lean[@]}"
  fi
fi

# Run as the user, not root: build-deps/ is the work tree's.
[ $windows_deps -eq 0 ] || "$(dirname "$0")/windows-deps.sh"
