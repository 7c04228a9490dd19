#!/usr/bin/env bash
# Loads pages through Sorvel with headless Chromium: a page on the relay route (through
# sorvel-relay standalone) whose image comes on the direct route, all served by lighttpd.
# Runs only on loopback; the suite runs it inside a private network namespace.
# Usage: chromium.sh BUILD_DIR   (exit 77: skipped, no chromium)
set -euo pipefail
build=$(cd "$1" && pwd)
source "$(dirname "$0")/lib.sh"

web=$(free_port); relay=$(free_port); proxy=$(free_port)
mkdir -p "$work/www" "$work/relay" "$work/proxy"
# A 2x3 PNG, and a page that reports the image's size once the direct route delivered it.
base64 -d > "$work/www/pic.png" <<<'iVBORw0KGgoAAAANSUhEUgAAAAIAAAADCAIAAAA2iEnWAAAAEElEQVR4nGP4z8AARAwoFABE0AX7pM/egAAAAABJRU5ErkJggg=='
cat > "$work/www/page.html" <<'HTML'
<html><body><p id="t">relayed page</p>
<script>
var i = new Image();
i.onload = function () { document.getElementById('t').textContent += ' image ' + i.naturalWidth + 'x' + i.naturalHeight; };
i.onerror = function () { document.getElementById('t').textContent += ' image failed'; };
i.src = '/pic.png';
</script></body></html>
HTML
cat > "$work/lighttpd.conf" <<CONF
server.document-root = "$work/www"
server.bind = "127.0.0.1"
server.port = $web
server.errorlog = "$work/lighttpd.log"
mimetype.assign = ( ".html" => "text/html", ".png" => "image/png" )
CONF
/usr/sbin/lighttpd -D -f "$work/lighttpd.conf" & pids+=($!)
cp "$build/sorvel-relay" "$work/relay/"; printf 'AllowPrivateTargets=1\r\n' > "$work/relay/sorvel-relay.ini"
"$work/relay/sorvel-relay" --listen "127.0.0.1:$relay" > "$work/relay.log" 2>&1 & pids+=($!)
cp "$build/sorvel" "$work/proxy/"
# Both sides share the key: the relay's default one, which a first run also writes.
key='34,82,81,98,41,97,31,68,80,34,6,23,38,52,81,86,68,55,93,43,52,65,93,46,95,69,8,54,55,37,13,14,23,55,62,48,59,23,75,46,23,3,86,1,78,36,16,18,39,4,66,5,70,74,42,11,27,41,60,85,32,92,65,99,47,66,98,26,33,19,64,10,96,48,87,11,95,51,63,89,72,71,77,50,57,89,49,62,90,62,75,52,91,89,32,72,34,41,87,72,41,18,39,81,87,10,37,82,23,27,79,97,67,72,38,51,11,73,76,23,7,91,83,20,20,55,96,32'
printf 'Port=%s\r\nRelayUrl=http://127.0.0.1:%s/rel.cgi\r\nRandKey=%s\r\n' "$proxy" "$relay" "$key" > "$work/proxy/sorvel.ini"
QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="sorvel.log.info=true" QT_MESSAGE_PATTERN="%{message}" \
  "$work/proxy/sorvel" > "$work/sorvel.log" 2>&1 & pids+=($!)
wait_port "$web"; wait_port "$relay"; wait_port "$proxy"

dom=$(browse "$proxy" "http://127.0.0.1:$web/page.html")

status=0
grep -q 'relayed page image 2x3' <<<"$dom" || { echo "page did not show the relayed page with its image:"; echo "$dom"; status=1; }
grep -q ':Crypt http://127.0.0.1:'"$web"'/page.html' "$work/sorvel.log" || { echo "no relay line in the log"; status=1; }
grep -q ':Bypass http://127.0.0.1:'"$web"'/pic.png' "$work/sorvel.log" || { echo "no direct line in the log"; status=1; }
[ $status = 0 ] || { echo "--- sorvel log"; cat "$work/sorvel.log"; echo "--- relay log"; cat "$work/relay.log"; }
[ $status = 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $status
