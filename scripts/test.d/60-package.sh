#!/usr/bin/env bash
# The packaging end to end: kq installed into a temporary prefix (then moved,
# since the tree is meant to be relocatable), the consumer project built
# against it with find_package and the C example with pkg-config, both run
# against kqSim; kqRelay's systemd unit verified and its example checked by
# the installed kqRelay; the Debian package built, installed and run; the
# Windows zip built and listed when the cross build's tree exists.
set -euo pipefail
started=$SECONDS
jobs=$(nproc)

for tool in pkg-config dpkg-shlibdeps file cc; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "package stage failed: $tool is missing (scripts/setup.sh test installs it)" >&2
    exit 1
  fi
done

. "$(dirname "$0")/../lib/sim.sh"
source_dir=$PWD
dir=build
cmake -S . -B "$dir" >/dev/null
cmake --build "$dir" -j"$jobs"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
[ -n "$version" ] || { echo "package stage failed: no project version in $dir" >&2; exit 1; }
# lib, or lib/<multiarch> when the build was configured for /usr.
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$dir/CMakeCache.txt")

work=$(mktemp -d)
deb_installed=0
cleanup() {
  sim_stop
  if [ "$deb_installed" -eq 1 ]; then
    # The system copy would be found by every later kqTest run that is
    # meant to miss its library.
    dpkg --purge kq >/dev/null 2>&1 || echo "could not remove the kq package" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT

KQ_PASSWORD=$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')
export KQ_PASSWORD

fail() {
  echo "package stage failed: $*" >&2
  for log in "$work"/*.log; do
    [ -s "$log" ] && { echo "--- $(basename "$log")" >&2; cat "$log" >&2; }
  done
  exit 1
}

# Runs COMMAND... against a kqSim of its own (--once), with each argument
# PORT replaced by its port; the output goes to the log NAME.
run_against_sim() {  # NAME COMMAND...
  local name=$1; shift
  rm -f "$work/sim.log"
  sim_start "$dir/bin/kqSim" "$work/sim.log" "$work/sim.log" --once || fail "kqSim did not start"
  local args=("${@//PORT/$SIM_PORT}") status=0
  (cd "$work" && exec timeout --kill-after=5 60 "${args[@]}" </dev/null >"$work/$name.log" 2>&1) || status=$?
  if [ "$status" -ne 0 ]; then
    sim_stop
    fail "$name ended with status $status"
  fi
  sim_wait_exit 15 || fail "kqSim did not end after $name"
  cat "$work/$name.log"
}

# ---- the installed tree --------------------------------------------------------

echo "== cmake --install into a temporary prefix"
cmake --install "$dir" --prefix "$work/staged" >/dev/null
mv "$work/staged" "$work/prefix"
prefix=$work/prefix

expected=(
  bin/kqSim bin/kqTest
  include/kq/kqApi.h include/kq/kqClient.h include/kq/kqClient.hpp
  "$libdir/cmake/kq/kqConfig.cmake" "$libdir/cmake/kq/kqConfigVersion.cmake"
  "$libdir/cmake/kq/kqTargets.cmake" "$libdir/cmake/kq/kqTargets-*.cmake"
  "$libdir/libkqApi.so" "$libdir/libkqClient.so" "$libdir/libkqClient.so.1" "$libdir/libkqClient.so.$version"
  "$libdir/pkgconfig/kqclient.pc"
  share/doc/kq/LICENSE share/doc/kq/README.md
  lib/python3/dist-packages/kq/*.py)
# The pages the README links to, beside it.
docs=()
for page in docs/*.md; do docs+=("$page"); done
[ ${#docs[@]} -gt 0 ] || fail "no docs/*.md in the source tree"
for page in "${docs[@]}"; do expected+=("share/doc/kq/$page"); done
[ -e "$dir/bin/kqSend" ] && expected+=(bin/kqSend)
relay=0
if [ -e "$dir/bin/kqRelay" ]; then
  relay=1
  expected+=(bin/kqRelay lib/systemd/system/kqrelay.service share/doc/kq/examples/relay.toml)
fi
(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort) >"$work/installed"
cat "$work/installed"
unexpected=$(while read -r file; do
  match=0
  for pattern in "${expected[@]}"; do
    # shellcheck disable=SC2053
    [[ $file == $pattern ]] && { match=1; break; }
  done
  [ $match -eq 1 ] || echo "$file"
done <"$work/installed")
[ -z "$unexpected" ] || fail "installed but not expected: $unexpected"
for pattern in "${expected[@]}"; do
  compgen -G "$prefix/$pattern" >/dev/null || fail "not installed: $pattern"
done
for module in __init__ aio client errors events _native; do
  [ -f "$prefix/lib/python3/dist-packages/kq/$module.py" ] || fail "not installed: the Python module kq/$module.py"
done
[ "$(readlink "$prefix/$libdir/libkqClient.so.1")" = "libkqClient.so.$version" ] ||
  fail "libkqClient.so.1 does not point to libkqClient.so.$version"

echo "== the installed kqTest finds the installed libkqApi.so"
run_against_sim installed-kqTest "$prefix/bin/kqTest" --port PORT
grep -qx 'Loaded' "$work/installed-kqTest.log" || fail "the installed kqTest did not load its library"
grep -q 'sendmessage' "$work/sim.log" || fail "the gateway got no SMS from the installed kqTest"
# The same program away from the tree, started in the library's folder: the
# current directory is never searched.
if compgen -G "/usr/lib/libkqApi.so" >/dev/null || compgen -G "/usr/local/lib/libkqApi.so" >/dev/null; then
  echo "current-directory check skipped: a libkqApi.so is installed on the system path"
else
  mkdir -p "$work/alone/bin"
  cp "$prefix/bin/kqTest" "$work/alone/bin/"
  status=0
  (cd "$prefix/$libdir" && exec "$work/alone/bin/kqTest" --port 9 </dev/null >"$work/alone.log" 2>&1) || status=$?
  [ "$status" -eq 3 ] || fail "kqTest without its tree ended with $status, not 3 (library found in the current directory?)"
fi

# ---- kqRelay's unit and example ------------------------------------------------

# systemd-analyze verify warns of unknown keys and bad values on stderr but
# still ends with 0: any line about the unit fails it.
verify_unit() {  # UNIT_FILE
  if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "systemd-analyze verify skipped: systemd-analyze is not installed"
    return 0
  fi
  local out status=0
  out=$(systemd-analyze verify "$1" 2>&1) || status=$?
  [ -n "$out" ] && echo "$out"
  [ "$status" -eq 0 ] || fail "systemd-analyze verify $1 ended with status $status"
  ! grep -q 'kqrelay\.service' <<<"$out" || fail "systemd-analyze verify found fault with $1"
  echo "systemd-analyze verify: $1 accepted"
}

# The installed kqRelay reads the installed example: status 0 with the
# account's password variable set, 2 without it (the file holds no secret).
check_example() {  # KQRELAY EXAMPLE NAME
  local status=0
  KQ_PASSWORD_SHOP=example-check "$1" --check-config "$2" >"$work/$3.log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || fail "$1 --check-config $2 ended with status $status"
  grep -q ": ok$" "$work/$3.log" || fail "$1 --check-config $2 did not say ok"
  status=0
  env -u KQ_PASSWORD_SHOP "$1" --check-config "$2" >"$work/$3-unset.log" 2>&1 || status=$?
  [ "$status" -eq 2 ] || fail "the example was accepted without its password variable (status $status)"
  grep -q 'password_env: environment variable KQ_PASSWORD_SHOP is not set' "$work/$3-unset.log" ||
    fail "the example without its password variable failed for another reason"
  rm -f "$work/$3.log" "$work/$3-unset.log"
}

if [ "$relay" -eq 1 ]; then
  echo "== the installed kqrelay.service and examples/relay.toml"
  unit=$prefix/lib/systemd/system/kqrelay.service
  for line in "ExecStart=$work/staged/bin/kqRelay --config /etc/kqrelay/relay.toml" StateDirectory=kqrelay \
              User=kqrelay Restart=on-failure KillSignal=SIGTERM; do
    grep -qxF "$line" "$unit" || fail "kqrelay.service lacks the line $line"
  done
  stop_seconds=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)$/\1/p' "$unit")
  drain=$(sed -n 's/^drain_seconds = \([0-9]*\).*/\1/p' "$prefix/share/doc/kq/examples/relay.toml")
  [ -n "$stop_seconds" ] && [ -n "$drain" ] && [ "$stop_seconds" -gt "$drain" ] ||
    fail "TimeoutStopSec ($stop_seconds) is not above the example's drain_seconds ($drain)"
  # The tree was moved since: the unit, made for a system install, is
  # verified as if it named the moved kqRelay.
  mkdir -p "$work/unit"
  sed "s|$work/staged/|$prefix/|g" "$unit" >"$work/unit/kqrelay.service"
  verify_unit "$work/unit/kqrelay.service"
  check_example "$prefix/bin/kqRelay" "$prefix/share/doc/kq/examples/relay.toml" installed-example
fi

# ---- consumers -----------------------------------------------------------------

echo "== examples/consumer with find_package(kq) against the prefix"
cmake -S examples/consumer -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/consumer-configure.log" 2>&1 ||
  fail "the consumer project did not configure"
[ "$(sed -n 's/^kq_DIR:PATH=//p' "$work/consumer/CMakeCache.txt")" = "$prefix/$libdir/cmake/kq" ] ||
  fail "find_package(kq) did not pick the temporary prefix"
cmake --build "$work/consumer" -j"$jobs" >"$work/consumer-build.log" 2>&1 || fail "the consumer did not build"
# The version file: any 1.x satisfies "kq 1", another major version does not.
mkdir -p "$work/major"
printf 'cmake_minimum_required(VERSION 3.20)\nproject(major NONE)\nfind_package(kq %s CONFIG REQUIRED)\n' \
  $(( ${version%%.*} + 1 )) >"$work/major/CMakeLists.txt"
if cmake -S "$work/major" -B "$work/major/build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/major.log" 2>&1; then
  fail "find_package(kq $(( ${version%%.*} + 1 ))) accepted version $version"
fi
grep -q "$version" "$work/major.log" || fail "find_package(kq) of another major version failed for another reason"
rm -f "$work/major.log"
run_against_sim consumer "$work/consumer/send_one" PORT 0011111 "Hello from the consumer"
grep -qx 'DELIVERED' "$work/consumer.log" || fail "the consumer's SMS was not delivered"
grep -q 'messagedata="Hello from the consumer"' "$work/sim.log" || fail "the gateway got no SMS from the consumer"
"$work/consumer/api_linked" || fail "a program linked with kq::api did not get a connection"

echo "== the C example with pkg-config"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ "$(pkg-config --modversion kqclient)" = "$version" ] || fail "kqclient.pc is not version $version"
# shellcheck disable=SC2046
cc -std=gnu11 -Wall -Wextra -o "$work/send_and_wait" examples/send_and_wait.c $(pkg-config --cflags --libs kqclient) ||
  fail "the C example did not build with pkg-config"
export LD_LIBRARY_PATH=$prefix/$libdir
run_against_sim pkg-config-example "$work/send_and_wait" PORT 0011111 "Hello from pkg-config"
unset LD_LIBRARY_PATH
grep -q ' DELIVERED ' "$work/pkg-config-example.log" || fail "the C example's SMS was not delivered"
grep -q 'messagedata="Hello from pkg-config"' "$work/sim.log" || fail "the gateway got no SMS from the C example"

echo "== the Python binding from the prefix"
# One SMS to its final outcome; PORT is kqSim's. The outcome name is printed.
python_send='import sys, threading, kq
done = threading.Event()
finals = []
def on_event(event):
    if isinstance(event, kq.Outcome) and event.final:
        finals.append(event.outcome.name)
        done.set()
with kq.Client(port=int(sys.argv[1]), user="admin", on_event=on_event) as client:
    client.submit("0011111", "Hello from Python")
    done.wait(30)
print(kq.version(), *finals)'
if [ -x /usr/bin/python3 ]; then
  run_against_sim prefix-python env PYTHONPATH="$prefix/lib/python3/dist-packages" \
    KQ_LIBRARY="$prefix/$libdir/libkqClient.so.1" /usr/bin/python3 -B -c "$python_send" PORT
  grep -qx "$version DELIVERED" "$work/prefix-python.log" || fail "the installed Python binding's SMS was not delivered"
else
  echo "Python binding check skipped: no /usr/bin/python3 (scripts/setup.sh test installs it)"
fi

# ---- the Debian package --------------------------------------------------------

echo "== cpack -G DEB"
rm -rf "$dir/package"
cpack -G DEB --config "$dir/CPackConfig.cmake" -B "$dir/package" >"$work/cpack.log" 2>&1 || fail "cpack -G DEB failed"
deb=$(ls "$dir/package/kq_${version}_"*.deb)
dpkg-deb --field "$deb"
dpkg-deb --contents "$deb" >"$work/deb-contents"
awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' "$work/deb-contents"
depends=$(dpkg-deb --field "$deb" Depends)
[[ $depends == *libc6* ]] || fail "the package's dependencies do not come from its binaries: [$depends]"
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "the package is not version $version"
for file in ./usr/bin/kqTest ./usr/lib/python3/dist-packages/kq/__init__.py "./usr/$libdir/libkqApi.so" "./usr/$libdir/libkqClient.so.1" ./usr/include/kq/kqClient.h \
            "./usr/$libdir/cmake/kq/kqConfig.cmake" "./usr/$libdir/pkgconfig/kqclient.pc"; do
  grep -q " $file\( \|$\)" "$work/deb-contents" || fail "the package lacks $file"
done
if [ "$relay" -eq 1 ]; then
  for file in ./usr/bin/kqRelay ./usr/lib/systemd/system/kqrelay.service ./usr/share/doc/kq/examples/relay.toml; do
    grep -q " $file\( \|$\)" "$work/deb-contents" || fail "the package lacks $file"
  done
  [[ $depends == *adduser* ]] || fail "the package does not depend on adduser, which its postinst calls"
  mkdir -p "$work/control"
  dpkg-deb --control "$deb" "$work/control"
  for script in postinst prerm postrm; do
    [ -x "$work/control/$script" ] || fail "the package has no $script"
  done
  # No maintainer script enables or starts the service.
  ! grep -Eq 'systemctl (enable|start|restart)|deb-systemd' "$work/control/postinst" ||
    fail "the postinst enables or starts kqrelay.service"
  grep -q 'ExecStart=/usr/bin/kqRelay ' <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/kqrelay.service) ||
    fail "the packaged unit does not start /usr/bin/kqRelay"
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "dpkg -i skipped: not root"
elif dpkg-query -W -f='${Status}' kq 2>/dev/null | grep -q "install ok installed"; then
  echo "dpkg -i skipped: a kq package is already installed on this machine"
else
  echo "== dpkg -i $(basename "$deb")"
  deb_installed=1
  dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || fail "dpkg -i failed"
  program=kqTest
  [ -e /usr/bin/kqSend ] && program=kqSend
  got=$("/usr/bin/$program" --version </dev/null)
  echo "$got"
  [ "$got" = "$program $version" ] || fail "the packaged $program printed [$got]"
  run_against_sim packaged-kqTest /usr/bin/kqTest --port PORT
  grep -qx 'Loaded' "$work/packaged-kqTest.log" || fail "the packaged kqTest did not load its library"
  if [ "$relay" -eq 1 ]; then
    getent passwd kqrelay >/dev/null || fail "the postinst made no kqrelay user"
    [ "$(stat -c %G /etc/kqrelay)" = kqrelay ] || fail "the postinst made no /etc/kqrelay of group kqrelay"
    compgen -G "/etc/systemd/system/*.wants/kqrelay.service" >/dev/null && fail "installing enabled kqrelay.service"
    verify_unit /usr/lib/systemd/system/kqrelay.service
    check_example /usr/bin/kqRelay /usr/share/doc/kq/examples/relay.toml packaged-example
  fi
  # Debian's python3 imports the packaged kq, which finds libkqClient.so.1 by its SONAME.
  if [ -x /usr/bin/python3 ]; then
    (cd "$work" && env -u KQ_LIBRARY -u PYTHONPATH -u LD_LIBRARY_PATH /usr/bin/python3 -B -c 'import kq' </dev/null) ||
      fail "the packaged Python binding does not import"
    run_against_sim packaged-python env -u KQ_LIBRARY -u PYTHONPATH -u LD_LIBRARY_PATH \
      /usr/bin/python3 -B -c "$python_send" PORT
    grep -qx "$version DELIVERED" "$work/packaged-python.log" || fail "the packaged Python binding's SMS was not delivered"
  fi
  dpkg --purge kq >"$work/dpkg.log" 2>&1 || fail "dpkg --purge kq failed"
  deb_installed=0
  [ "$relay" -eq 0 ] || [ ! -e /etc/kqrelay ] || [ -n "$(ls -A /etc/kqrelay)" ] ||
    fail "the purge left an empty /etc/kqrelay"
fi

# ---- the Windows zip -----------------------------------------------------------

if [ -f build-windows/CMakeCache.txt ]; then
  echo "== cpack -G ZIP in build-windows"
  cmake --build build-windows -j"$jobs" >"$work/windows-build.log" 2>&1 || fail "the Windows build failed"
  rm -rf build-windows/package
  cpack -G ZIP --config build-windows/CPackConfig.cmake -B build-windows/package >"$work/cpack.log" 2>&1 ||
    fail "cpack -G ZIP failed"
  zip=$(ls build-windows/package/kq-"$version"-*.zip)
  echo "$zip:"
  top=$(basename "$zip" .zip)
  (cd "$work" && cmake -E tar tf "$source_dir/$zip") | grep -v '/$' | sed "s|^$top/||" | sort >"$work/zip-contents"
  cat "$work/zip-contents"
  printf '%s\n' LICENSE README.md bin/kqApi.dll bin/kqClient.dll bin/kqSend.exe bin/kqTest.exe \
    dotnet/Kq.cs dotnet/sample/Program.cs include/kq/kqApi.h include/kq/kqClient.h include/kq/kqClient.hpp "${docs[@]}" \
    licenses/openssl.txt licenses/sqlite.md | sort >"$work/zip-expected"
  diff "$work/zip-expected" "$work/zip-contents" >"$work/zip-diff.log" || fail "the zip does not hold what it should"
  # The README names the versions of SQLite and OpenSSL linked into
  # kqClient.dll, and the DLL is stripped and carries both.
  (cd "$work" && rm -rf zip && mkdir zip && cd zip && cmake -E tar xf "$source_dir/$zip")
  zip_readme=$work/zip/$top/README.md
  zip_dll=$work/zip/$top/bin/kqClient.dll
  while read -r package deb_version; do
    grep -qF "\`$package\`, version $deb_version" "$zip_readme" ||
      fail "the zip's README does not name $package $deb_version"
  done < <(grep -v '^#' build-deps/mingw-w64/VERSIONS)
  grep -aq 'SQLite format 3' "$zip_dll" || fail "the zip's kqClient.dll holds no SQLite"
  grep -aq 'TLSv1\.3' "$zip_dll" || fail "the zip's kqClient.dll holds no TLS"
  x86_64-w64-mingw32-objdump -h "$zip_dll" | grep -q '\.debug_' && fail "the zip's kqClient.dll is not stripped"
else
  echo "Windows zip skipped: no build-windows tree (scripts/test.d/50-windows.sh makes it)"
fi

echo "package stage passed in $((SECONDS - started)) s"
