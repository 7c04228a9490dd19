#!/usr/bin/env bash
# The Debian packages: scripts/package builds them, lintian finds no error, dpkg installs
# both on this machine, the installed programs and unit work, and both are purged at the end
# whatever happens. A machine-wide lock keeps two runs from installing at the same time, and
# packages that were installed before are left alone (skipped).
# Usage: package.sh BUILD_DIR SOURCE_DIR   (exit 77: skipped)
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
[ "$(id -u)" = 0 ] || { echo "installing packages needs root: skipped"; exit 77; }
for tool in dpkg-deb dpkg-shlibdeps fakeroot lintian cpack; do
  command -v "$tool" >/dev/null || { echo "$tool not installed (scripts/deps installs it): skipped"; exit 77; }
done

exec 9>/run/lock/sorvel-package-test.lock
flock -w 600 9 || { echo "FAIL: another package test holds the lock" >&2; exit 1; }
for p in sorvel sorvel-relay; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed; then
    echo "$p is installed on this machine already; not touching it: skipped"; exit 77
  fi
done

work=$(mktemp -d)
pids=()
installed=0
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ $installed = 1 ]; then dpkg --purge sorvel sorvel-relay >"$work/purge.log" 2>&1 || cat "$work/purge.log"; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# dpkg waits for nobody: retry while another dpkg or apt holds its lock.
dpkg_retry() {
  for _ in $(seq 60); do
    if dpkg "$@" >"$work/dpkg.log" 2>&1; then return 0; fi
    grep -q "lock" "$work/dpkg.log" || { cat "$work/dpkg.log"; return 1; }
    sleep 1
  done
  cat "$work/dpkg.log"; return 1
}

pkgdir=$build/package
CMAKE_BUILD_PARALLEL_LEVEL=${SORVEL_PACKAGE_JOBS:-4} "$src/scripts/package" "$pkgdir" >"$work/build.log" 2>&1 \
  || { tail -30 "$work/build.log"; fail "scripts/package failed"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$pkgdir/CMakeCache.txt")
app=$pkgdir/sorvel_${version}_amd64.deb
relay=$pkgdir/sorvel-relay_${version}_amd64.deb
[ -f "$app" ] && [ -f "$relay" ] || { ls "$pkgdir"; fail "the two packages are not there"; }

lintian --fail-on error "$app" "$relay" >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian reports errors"; }
grep '^[EW]:' "$work/lintian.log" || true
for deb in "$app" "$relay"; do
  # No reader here stops early: under pipefail a writer's SIGPIPE would end the test silently.
  desc=$(dpkg-deb -f "$deb" Description | sed -n 1p)
  case $desc in sorvel*|Sorvel*) fail "the description starts with the package name: $desc" ;; esac
  case $(dpkg-deb -f "$deb" Depends) in *libc6*) ;; *) fail "$deb: no shared library dependencies" ;; esac
  rm -rf "$work/x" && dpkg-deb -x "$deb" "$work/x"
  for exe in "$work"/x/usr/bin/*; do
    case $(file -b "$exe") in *", stripped"*) ;; *) fail "${exe#"$work"/x} is not stripped" ;; esac
  done
done

installed=1
dpkg_retry -i "$app" "$relay" || fail "dpkg -i failed"
[ "$(/usr/bin/sorvel --version)" = "Sorvel Version $version" ] || fail "/usr/bin/sorvel --version: $(/usr/bin/sorvel --version)"
grep -qx "Exec=sorvel" /usr/share/applications/org.example.sorvel.desktop || fail "no desktop entry starting sorvel"
conffiles=$(dpkg-query -W -f='${Conffiles}\n' sorvel-relay)
case $conffiles in *" /etc/sorvel-relay/sorvel-relay.ini "*) ;; *) fail "the relay settings are no conffile" ;; esac
case $conffiles in *" /etc/default/sorvel-relay "*) ;; *) fail "/etc/default/sorvel-relay is no conffile" ;; esac
getent passwd sorvel-relay >/dev/null || fail "no system user sorvel-relay"
[ "$(stat -c '%a %U %G' /etc/sorvel-relay/sorvel-relay.ini)" = "640 root sorvel-relay" ] \
  || fail "sorvel-relay.ini is $(stat -c '%a %U %G' /etc/sorvel-relay/sorvel-relay.ini)"
if [ -d /run/systemd/system ] && systemctl is-enabled sorvel-relay.service >/dev/null 2>&1; then
  fail "the package enabled the unit"
fi

# A plain unit of our own first: where that fails, systemd-analyze cannot run here at all.
printf '[Unit]\nDescription=probe\n[Service]\nExecStart=/bin/true\n' >"$work/probe.service"
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not installed: the unit was not verified"
elif ! systemd-analyze verify --man=no "$work/probe.service" >"$work/verify.log" 2>&1; then
  echo "systemd-analyze cannot run in this container ($(head -1 "$work/verify.log")): the unit was not verified"
else
  systemd-analyze verify --man=no /lib/systemd/system/sorvel-relay.service >"$work/verify.log" 2>&1 \
    || { cat "$work/verify.log"; fail "systemd-analyze does not accept the unit"; }
  [ ! -s "$work/verify.log" ] || { cat "$work/verify.log"; fail "systemd-analyze has remarks on the unit"; }
fi

# The unit's command as its user, on a loopback port: the user can read its settings.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
setpriv --reuid=sorvel-relay --regid=sorvel-relay --init-groups \
  /usr/bin/sorvel-relay --config /etc/sorvel-relay/sorvel-relay.ini --listen "127.0.0.1:$port" >"$work/relay.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "listening" "$work/relay.log" && break; sleep 0.1; done
grep -q "listening on 127.0.0.1 port $port" "$work/relay.log" || { cat "$work/relay.log"; fail "the relay did not start as its user"; }
# ... and serves a relay request there: the installed sorvel's relay check, with the packages'
# default key on both sides, must find it a relay that answers with the key.
mkdir -p -m 700 "$work/home/.config/sorvel"
default_key=34,82,81,98,41,97,31,68,80,34,6,23,38,52,81,86,68,55,93,43,52,65,93,46,95,69,8,54,55,37,13,14,23,55,62,48,59,23,75,46,23,3,86,1,78,36,16,18,39,4,66,5,70,74,42,11,27,41,60,85,32,92,65,99,47,66,98,26,33,19,64,10,96,48,87,11,95,51,63,89,72,71,77,50,57,89,49,62,90,62,75,52,91,89,32,72,34,41,87,72,41,18,39,81,87,10,37,82,23,27,79,97,67,72,38,51,11,73,76,23,7,91,83,20,20,55,96,32
printf 'RelayUrl=http://127.0.0.1:%s/\r\nRandKey=%s\r\n' "$port" "$default_key" >"$work/home/.config/sorvel/sorvel.ini"
chmod 600 "$work/home/.config/sorvel/sorvel.ini"
check=$(HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" QT_QPA_PLATFORM=offscreen /usr/bin/sorvel --check-relays 2>"$work/check.err") \
  || { echo "$check"; cat "$work/check.err" "$work/relay.log"; fail "the relay started as its user does not answer a relay request"; }
case $check in *"	ok	"*) ;; *) echo "$check"; fail "the relay check did not say ok";; esac
kill "${pids[0]}"; wait "${pids[0]}" 2>/dev/null || true; pids=()

installed=0
dpkg_retry --purge sorvel sorvel-relay || fail "purge failed"
for gone in /usr/bin/sorvel /usr/bin/sorvel-relay /etc/sorvel-relay /etc/default/sorvel-relay; do
  [ ! -e "$gone" ] || fail "$gone is still there after the purge"
done
! dpkg-statoverride --list /etc/sorvel-relay/sorvel-relay.ini >/dev/null || fail "the mode override outlived the purge"
echo "packages: built, lintian clean of errors, installed, verified and purged"
