#!/usr/bin/env bash
# The Windows GUI under Wine: sorvel.exe from the unpacked zip on Xvfb with trayer as the
# notification area. Checks that the tray icon appears, that its menu opens (a Qt menu's
# captions cannot be read back from X, so the menu's captions and order are checked by eye on
# the screenshot) and that the settings dialog opens; screenshots OUT/windows-tray-menu.png and
# OUT/windows-settings.png.
# Usage: gui.sh ZIP OUT   (inside the network namespace of scripts/test-windows; WINEPREFIX set)
set -euo pipefail
zip=$1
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
fail() { echo "gui: $*" >&2; exit 1; }

# A display of our own, free at the moment we pick it.
for n in $(seq 91 120); do [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { disp=:$n; break; }; done
[ -n "${disp:-}" ] || fail "no free X display"
Xvfb "$disp" -screen 0 800x600x24 -nolisten tcp >"$work/xvfb.log" 2>&1 & pids+=($!)
export DISPLAY=$disp
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
xdpyinfo >/dev/null 2>&1 || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
trayer --edge top --align right --widthtype pixel --width 120 --height 32 --SetDockType true \
  --transparent false >"$work/trayer.log" 2>&1 & pids+=($!)
sleep 1

(cd "$work" && unzip -q "$zip")
dir=$work/sorvel
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'Port=%s\r\nRelayUrl=http://127.0.0.1:8081/rel.cgi\r\n' "$port" > "$dir/sorvel.ini"
unset QT_QPA_PLATFORM WINEQT_QPA_PLATFORM WINEPATH
WINEQT_LOGGING_RULES="sorvel.log.info=true" WINEQT_MESSAGE_PATTERN="%{message}" LC_ALL=ja_JP.UTF-8 LANG=ja_JP.UTF-8 wine "$dir/sorvel.exe" >"$work/sorvel.log" 2>&1 & sorvel=$!
pids+=($sorvel)
for _ in $(seq 300); do grep -q "Start service(Port=$port)" "$work/sorvel.log" && break; kill -0 $sorvel || break; sleep 0.1; done
grep -q "Start service(Port=$port)" "$work/sorvel.log" || fail "sorvel.exe did not start: $(cat "$work/sorvel.log")"

# The tray icon: a window that trayer embedded.
tray=$(xdotool search --class trayer | head -1 || true)
[ -n "$tray" ] || fail "no trayer window"
icon=
for _ in $(seq 100); do
  icon=$(xwininfo -children -id "$tray" 2>/dev/null | awk '/^ +0x/ {print $1; exit}')
  [ -n "$icon" ] && break
  sleep 0.1
done
[ -n "$icon" ] || fail "no tray icon in trayer"
eval "$(xdotool getwindowgeometry --shell "$icon")"
ix=$((X + WIDTH / 2)); iy=$((Y + HEIGHT / 2))
sleep 1

# The menu: the right button on the icon.
/usr/bin/import -window root "$work/before.png"
xdotool mousemove "$ix" "$iy" click 3
sleep 2
/usr/bin/import -window root "$work/menu.png"
diff=$(/usr/bin/compare -metric AE "$work/before.png" "$work/menu.png" null: 2>&1 || true)
[ "${diff%% *}" -gt 2000 ] 2>/dev/null || fail "the tray menu did not open (changed pixels: $diff)"
/usr/bin/convert "$work/menu.png" -trim +repage "$out/windows-tray-menu.png" 2>/dev/null \
  || cp "$work/menu.png" "$out/windows-tray-menu.png"
cp "$work/menu.png" "$out/windows-tray-menu-full.png"

# The settings dialog: the menu's third item (show window, bypass, settings).
xdotool key Down Down Down Return
sleep 3
/usr/bin/import -window root "$work/settings.png"
win=$(xdotool search --onlyvisible --name "設定" 2>/dev/null | head -1 || true)
[ -n "$win" ] || fail "the settings dialog did not open"
eval "$(xdotool getwindowgeometry --shell "$win")"
/usr/bin/convert "$work/settings.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out/windows-settings.png"
xdotool key Escape
sleep 1

# Quit through the close message, as Windows does at log-off.
wine taskkill /IM sorvel.exe >/dev/null 2>&1 || true
for _ in $(seq 300); do kill -0 $sorvel 2>/dev/null || break; sleep 0.1; done
kill -0 $sorvel 2>/dev/null && fail "sorvel.exe did not end after taskkill"
echo "gui: tray icon, menu and settings dialog shown; screenshots in $out"
