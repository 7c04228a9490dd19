#!/usr/bin/env bash
# The Windows GUI under Wine: sorvel.exe from the unpacked zip on Xvfb with trayer as the
# notification area. Checks that the tray icon appears, that its menu opens (a Qt menu's
# captions cannot be read back from X, so the menu's captions and order are checked by eye on
# the screenshot) and that the settings dialog opens; screenshots OUT/windows-tray-menu.png and
# OUT/windows-settings.png.
# Usage: gui.sh ZIP OUT   (inside the network namespace of scripts/test-windows; WINEPREFIX set)
set -euo pipefail
zip=$(realpath "$1")
out=$2
mkdir -p "$out"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "gui: $*" >&2
  [ -n "${DISPLAY:-}" ] && /usr/bin/import -window root "$out/failed.png" 2>/dev/null || true
  echo "--- sorvel.exe" >&2; cat "$work/sorvel.log" >&2 2>/dev/null || true
  exit 1
}

# The display of the Wine session (scripts/test-windows makes one, 800x600); run alone
# without one, a display of our own, free at the moment we pick it.
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 91 120); do [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { disp=:$n; break; }; done
  [ -n "${disp:-}" ] || fail "no free X display"
  Xvfb "$disp" -screen 0 800x600x24 -nolisten tcp >"$work/xvfb.log" 2>&1 & pids+=($!)
  export DISPLAY=$disp
fi
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
xdpyinfo >/dev/null 2>&1 || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
trayer --edge top --align left --widthtype pixel --width 120 --height 32 --SetDockType true \
  --transparent false >"$work/trayer.log" 2>&1 & pids+=($!)
sleep 1

(cd "$work" && unzip -q "$zip")
dir=$work/sorvel
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
key=$(sed -n "s/^default_key='\\(.*\\)'$/\\1/p" "$(dirname "$0")/../browser/lib.sh")
printf 'Port=%s\r\nRelayUrl=http://127.0.0.1:8081/rel.cgi\r\nRandKey=%s\r\n' "$port" "$key" > "$dir/sorvel.ini"
chmod 600 "$dir/sorvel.ini"   # its owner's only, as Sorvel makes it (it holds the relay password)
unset QT_QPA_PLATFORM WINEQT_QPA_PLATFORM WINEPATH
WINEQT_LOGGING_RULES="sorvel.log.info=true" WINEQT_MESSAGE_PATTERN="%{message}" LC_ALL=ja_JP.UTF-8 LANG=ja_JP.UTF-8 wine "$dir/sorvel.exe" >"$work/sorvel.log" 2>&1 & sorvel=$!
pids+=($sorvel)
for _ in $(seq 300); do grep -q "Start service(Port=$port)" "$work/sorvel.log" && break; kill -0 $sorvel || break; sleep 0.1; done
grep -q "Start service(Port=$port)" "$work/sorvel.log" || fail "sorvel.exe did not start: $(cat "$work/sorvel.log")"

# The tray icon: the smallest window inside trayer's that is mapped (the icon that trayer embedded).
trays=$(xdotool search --class trayer || true)
[ -n "$trays" ] || fail "no trayer window"
icon=
for _ in $(seq 100); do
  # xwininfo -tree lines: ID NAME: (CLASS)  WxH+X+Y  +ABSX+ABSY
  read -r icon ix iy < <(for t in $trays; do xwininfo -tree -id "$t" 2>/dev/null; done | awk '
    /^ +0x/ && match($0, /[0-9]+x[0-9]+\+-?[0-9]+\+-?[0-9]+ +\+-?[0-9]+\+-?[0-9]+/) {
      split(substr($0, RSTART, RLENGTH), a, /[ x+]+/)
      if (a[1] >= 8 && a[1] <= 64 && a[2] >= 8 && a[2] <= 64) { print $1, a[5] + int(a[1] / 2), a[6] + int(a[2] / 2); exit }
    }') || true
  [ -n "$icon" ] && break
  sleep 0.1
done
[ -n "$icon" ] || fail "no tray icon in trayer: $(xwininfo -root -tree 2>&1 | grep -i -A3 trayer)"
sleep 1
echo "gui: tray icon $icon at $ix,$iy"
sleep 1

shot() { /usr/bin/import -window root "$1"; }
changed() { /usr/bin/compare -metric AE "$1" "$2" null: 2>&1 | awk '{print int($1)}'; }

# The tray menu: the right button on the icon.
shot "$work/before.png"
xdotool mousemove "$ix" "$iy" click 3
sleep 2
shot "$work/menu.png"
[ "$(changed "$work/before.png" "$work/menu.png")" -gt 2000 ] || fail "the right button on the tray icon opened no menu"
# From the top left corner (the tray with its icon) to the end of what the menu changed.
read -r mw mh mx my < <(/usr/bin/convert "$work/before.png" "$work/menu.png" -compose difference -composite \
  -threshold 0 -format "%@\n" info: | tr 'x+' '  ')
/usr/bin/convert "$work/menu.png" -crop "$((mx + mw + 8))x$((my + mh + 8))+0+0" +repage "$out/windows-tray-menu.png"
xdotool key Escape
sleep 1

# The left button shows the main window with its log.
shot "$work/before.png"
xdotool mousemove "$ix" "$iy" click 1
win=
for _ in $(seq 50); do
  win=$(xdotool search --onlyvisible --name '^Sorvel$' 2>/dev/null | head -1 || true)
  [ -n "$win" ] && break
  sleep 0.1
done
[ -n "$win" ] || fail "the left button on the tray icon did not show the main window: $(xwininfo -root -tree | grep -v "has no name" | head -20)"
sleep 1
shot "$work/window.png"
[ "$(changed "$work/before.png" "$work/window.png")" -gt 2000 ] || fail "the main window is not drawn"
eval "$(xdotool getwindowgeometry --shell "$win")"
wx=$X; wy=$Y; ww=$WIDTH; wh=$HEIGHT

# Its File menu (the tray menu's twin): Alt+F, then its second item opens the settings dialog.
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus "$win" 2>/dev/null || true
xdotool key alt+f
sleep 2
shot "$work/filemenu.png"
[ "$(changed "$work/window.png" "$work/filemenu.png")" -gt 500 ] || fail "Alt+F opened no File menu"
/usr/bin/convert "$work/filemenu.png" -crop "$((ww + 40))x$((wh + 200))+$((wx > 20 ? wx - 20 : 0))+$((wy > 40 ? wy - 40 : 0))" +repage "$out/windows-file-menu.png"
xdotool key Down Return
dlg=
for _ in $(seq 50); do
  dlg=$(xdotool search --onlyvisible --name 'Sorvelの設定' 2>/dev/null | head -1 || true)
  [ -n "$dlg" ] && break
  sleep 0.1
done
[ -n "$dlg" ] || fail "the settings dialog did not open"
sleep 2
shot "$work/settings.png"
eval "$(xdotool getwindowgeometry --shell "$dlg")"
# The frame Wine draws without a window manager lies inside the window's geometry.
/usr/bin/convert "$work/settings.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out/windows-settings.png"
xdotool key Escape
sleep 1

# Quit through the close message, as Windows does at log-off.
wine taskkill /IM sorvel.exe >/dev/null 2>&1 || true
for _ in $(seq 300); do kill -0 $sorvel 2>/dev/null || break; sleep 0.1; done
kill -0 $sorvel 2>/dev/null && fail "sorvel.exe did not end after taskkill"
echo "gui: the tray icon, its menu, the main window, its File menu and the settings dialog shown; sorvel.exe ended by taskkill; screenshots in $out"
