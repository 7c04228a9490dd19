#!/usr/bin/env bash
# The installed layout. "files": `cmake --install` into a DESTDIR lays out every file, the
# desktop entry and the AppStream data validate, and the installed program names the user's
# settings file while a copy of it elsewhere names the one beside itself. "settings": the
# installed program run from a read-only tree (a bind mount in a private mount namespace,
# since root ignores mode bits) reads and on quit writes $XDG_CONFIG_HOME/sorvel/sorvel.ini,
# and a portable copy keeps its settings beside itself. That part quits through the File
# menu under Xvfb, in a network namespace of its own.
# Usage: layout.sh BUILD_DIR files|settings   (exit 77: skipped)
set -euo pipefail
build=$(cd "$1" && pwd)
mode=$2
here=$(cd "$(dirname "$0")" && pwd)

if [ "$mode" = settings ] && [ -z "${SORVEL_LAYOUT_NS:-}" ]; then
  command -v Xvfb >/dev/null && command -v xdotool >/dev/null || { echo "Xvfb or xdotool not installed: skipped"; exit 77; }
  unshare -m -n true 2>/dev/null || { echo "cannot make mount and network namespaces (not root?): skipped"; exit 77; }
  exec unshare -m -n --propagation private env SORVEL_LAYOUT_NS=1 bash "$0" "$@"
fi

work=$(mktemp -d)
pids=()
mounted=
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -z "$mounted" ] || umount "$mounted" || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
prefix=$(cache CMAKE_INSTALL_PREFIX)
unitdir=$(cache SORVEL_SYSTEMD_UNITDIR)
case $unitdir in /*) ;; *) unitdir=$prefix/$unitdir ;; esac
if [ "$prefix" = /usr ]; then etc=/etc; else etc=$prefix/etc; fi
id=org.example.sorvel
dest=$work/dest
root=$dest$prefix
DESTDIR=$dest cmake --install "$build" >/dev/null

# Runs a program with a home of its own and without the caller's display.
home=$work/home
mkdir -p "$home" "$work/run" && chmod 700 "$work/run"
userenv=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u QT_LOGGING_RULES
         HOME="$home" XDG_CONFIG_HOME="$home/xdg" XDG_RUNTIME_DIR="$work/run")

if [ "$mode" = files ]; then
  for f in bin/sorvel bin/sorvel-relay share/doc/sorvel/readme.html share/applications/$id.desktop \
           share/metainfo/$id.metainfo.xml share/icons/hicolor/scalable/apps/$id.svg share/sorvel/installed \
           share/doc/sorvel-relay/deployment.txt share/doc/sorvel/copyright share/doc/sorvel/changelog.gz \
           share/man/man1/sorvel.1.gz share/man/man1/sorvel-relay.1.gz; do
    [ -f "$root/$f" ] || fail "missing $prefix/$f"
  done
  [ -x "$root/bin/sorvel" ] && [ -x "$root/bin/sorvel-relay" ] || fail "the programs are not executable"
  for size in 16 22 24 32 48 64 128 256; do
    png=$root/share/icons/hicolor/${size}x$size/apps/$id.png
    file "$png" | grep -q "PNG image data, $size x $size" || fail "$png: $(file -b "$png")"
  done
  unit=$dest$unitdir/sorvel-relay.service
  [ -f "$unit" ] || fail "missing $unitdir/sorvel-relay.service"
  for line in "User=sorvel-relay" "EnvironmentFile=$etc/default/sorvel-relay" \
              "ExecStart=$prefix/bin/sorvel-relay --config $etc/sorvel-relay/sorvel-relay.ini --listen \${LISTEN}" \
              "ProtectSystem=strict" "ProtectHome=yes" "NoNewPrivileges=yes" "PrivateTmp=yes"; do
    grep -qxF "$line" "$unit" || fail "the unit lacks: $line"
  done
  [ "$(stat -c %a "$dest$etc/sorvel-relay/sorvel-relay.ini")" = 640 ] || fail "sorvel-relay.ini is not mode 0640"
  grep -qx "LISTEN=127.0.0.1:8081" "$dest$etc/default/sorvel-relay" || fail "no LISTEN line in $etc/default/sorvel-relay"

  # Installed under another prefix than the configured one (cmake --install --prefix DIR),
  # the relay's unit names DIR's program and settings, and the settings are under DIR/etc.
  # (Into a DESTDIR of its own, so that a wrong absolute destination stays in the test's folder.)
  other=$work/other
  odest=$work/odest
  DESTDIR=$odest cmake --install "$build" --prefix "$other" >/dev/null
  case $(cache SORVEL_SYSTEMD_UNITDIR) in /*) ounit=$other/lib/systemd/system ;; *) ounit=$other/$(cache SORVEL_SYSTEMD_UNITDIR) ;; esac
  ounit=$odest$ounit/sorvel-relay.service
  [ -f "$ounit" ] || fail "--prefix: missing $ounit"
  for line in "EnvironmentFile=$other/etc/default/sorvel-relay" \
              "ExecStart=$other/bin/sorvel-relay --config $other/etc/sorvel-relay/sorvel-relay.ini --listen \${LISTEN}" \
              "Documentation=file://$other/share/doc/sorvel-relay/deployment.txt"; do
    grep -qxF "$line" "$ounit" || fail "--prefix: the unit lacks: $line (has: $(grep -E '^(ExecStart|EnvironmentFile|Documentation)=' "$ounit" | tr '\n' ' '))"
  done
  for f in etc/sorvel-relay/sorvel-relay.ini etc/default/sorvel-relay bin/sorvel-relay; do
    [ -f "$odest$other/$f" ] || fail "--prefix: missing $other/$f"
  done
  [ "$(stat -c %a "$odest$other/etc/sorvel-relay/sorvel-relay.ini")" = 640 ] || fail "--prefix: sorvel-relay.ini is not mode 0640"

  command -v desktop-file-validate >/dev/null || fail "desktop-file-validate missing (scripts/deps installs it)"
  command -v appstreamcli >/dev/null || fail "appstreamcli missing (scripts/deps installs it)"
  desktop-file-validate "$root/share/applications/$id.desktop" || fail "the desktop entry does not validate"
  grep -qx "Categories=Network;" "$root/share/applications/$id.desktop" || fail "Categories"
  if [ "$prefix" = /usr ]; then exec_line="Exec=sorvel"; else exec_line="Exec=$prefix/bin/sorvel"; fi
  grep -qxF "$exec_line" "$root/share/applications/$id.desktop" || fail "the desktop entry lacks $exec_line"
  grep -q "^Name\[ja\]=" "$root/share/applications/$id.desktop" || fail "no Name[ja]"
  appstreamcli validate --no-net "$root/share/metainfo/$id.metainfo.xml" >"$work/as.log" 2>&1 \
    || { cat "$work/as.log"; fail "the AppStream data does not validate"; }

  # The installed program names the user's file, even where it could write beside itself.
  "${userenv[@]}" "$root/bin/sorvel" --help >"$work/help" || fail "--help exited $?"
  grep -qxF "Settings file: $home/xdg/sorvel/sorvel.ini" "$work/help" || { cat "$work/help"; fail "installed --help"; }
  [ ! -e "$home/xdg/sorvel" ] || fail "--help made the settings folder"
  # A copy elsewhere is portable: its file is beside it.
  mkdir "$work/portable" && cp "$root/bin/sorvel" "$work/portable/"
  "${userenv[@]}" "$work/portable/sorvel" --help >"$work/help" || fail "portable --help exited $?"
  grep -qxF "Settings file: $work/portable/sorvel.ini" "$work/help" || { cat "$work/help"; fail "portable --help"; }
  echo "layout, validation and settings location: ok"
  exit 0
fi

# --- settings: inside our own mount and network namespaces from here on.
ip link set lo up
# Xvfb finds display :0 free in every network namespace of its own, and its socket folder and
# compiled keymaps (named after the display) would clash with a parallel copy of this test:
# a keymap removed under another server, or a client left unanswered. Both folders are
# private to this mount namespace.
mkdir -p /tmp/.X11-unix
mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix || fail "cannot mount a private /tmp/.X11-unix"
[ ! -d /var/lib/xkb ] || mount -t tmpfs tmpfs /var/lib/xkb || fail "cannot mount a private /var/lib/xkb"
key=$(seq -s, 1 128)

exec 5>"$work/display"
Xvfb -displayfd 5 -nolisten tcp -screen 0 800x600x24 >"$work/xvfb.log" 2>&1 & pids+=($!)
for _ in $(seq 600); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { cat "$work/xvfb.log"; fail "Xvfb did not start"; }
display=:$(head -1 "$work/display")

# run_and_quit PROGRAM LOG: starts it on the X display (no notification area, so its window
# shows), waits for the service, then quits through File > Quit (Alt+F, Q), which saves. Each
# wait is for a condition, up to 60 s, so that a loaded machine is only slower.
run_and_quit() {
  local program=$1 log=$2 pid win
  "${userenv[@]}" DISPLAY="$display" QT_LOGGING_RULES=sorvel.log.info=true QT_MESSAGE_PATTERN=%{message} \
    LSAN_OPTIONS="suppressions=$here/lsan-desktop.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}" "$program" >"$log" 2>&1 & pid=$!; pids+=("$pid")
  for _ in $(seq 600); do grep -q "^Start service" "$log" && break; kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  grep -q "^Start service" "$log" || { cat "$log"; fail "$program did not start its service"; }
  win=$(DISPLAY=$display timeout 60 xdotool search --sync --onlyvisible --name '^Sorvel$' | head -1)
  [ -n "$win" ] || fail "no window"
  # The quit has begun once the service stopped; a menu that opened too late for the Q is
  # closed with Escape and the keys are sent again.
  for _ in 1 2 3 4 5; do
    DISPLAY=$display xdotool windowfocus "$win" key alt+f sleep 0.5 key q >/dev/null 2>&1 || true
    for _ in $(seq 50); do grep -q "^Stop service" "$log" && break; kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    grep -q "^Stop service" "$log" && break
    kill -0 "$pid" 2>/dev/null || break
    DISPLAY=$display xdotool windowfocus "$win" key Escape >/dev/null 2>&1 || true
  done
  for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then cat "$log"; fail "$program did not quit from its menu"; fi
  wait "$pid" || { cat "$log"; fail "$program exited $?"; }
}

# The installed tree, read-only even for root.
mount --bind "$root" "$root" && mounted=$root && mount -o remount,ro,bind "$root"
if touch "$root/bin/probe" 2>/dev/null; then fail "the bind mount is not read-only"; fi

# First run: the folder is made for its owner only and the defaults are saved there.
run_and_quit "$root/bin/sorvel" "$work/first.log"
grep -qxF "Settings file: $home/xdg/sorvel/sorvel.ini" "$work/first.log" || { cat "$work/first.log"; fail "first run: settings file line"; }
[ "$(stat -c %a "$home/xdg/sorvel")" = 700 ] || fail "the settings folder is mode $(stat -c %a "$home/xdg/sorvel")"
grep -q "^Port=8080"$'\r'"\$" "$home/xdg/sorvel/sorvel.ini" || fail "first run did not save the defaults"
# Second run: what is there is read (its port, 0: the system's choice, which the start line
# names) and written back (lone LF become CR LF).
printf 'Port=0\nRandKey=%s\nMarker=installed\n' "$key" >"$home/xdg/sorvel/sorvel.ini"
run_and_quit "$root/bin/sorvel" "$work/second.log"
grep -qE '^Start service\(Port=0, BoundPort=[0-9]+\)$' "$work/second.log" || { cat "$work/second.log"; fail "the user's file was not read"; }
grep -q "^Marker=installed"$'\r'"\$" "$home/xdg/sorvel/sorvel.ini" || fail "the user's file was not written on quit"
[ ! -e "$root/bin/sorvel.ini" ] || fail "a sorvel.ini appeared beside the installed program"

# A portable copy in a writable folder keeps its settings beside itself.
mkdir "$work/portable" && cp "$root/bin/sorvel" "$work/portable/"
rm -rf "$home/xdg"
printf 'Port=0\nRandKey=%s\nMarker=portable\n' "$key" >"$work/portable/sorvel.ini"
run_and_quit "$work/portable/sorvel" "$work/portable.log"
grep -qxF "Settings file: $work/portable/sorvel.ini" "$work/portable.log" || { cat "$work/portable.log"; fail "portable: settings file line"; }
grep -q "^Marker=portable"$'\r'"\$" "$work/portable/sorvel.ini" || fail "the portable copy did not save beside itself"
[ ! -e "$home/xdg/sorvel" ] || fail "the portable copy made the user's settings folder"
echo "installed and portable settings: ok"
