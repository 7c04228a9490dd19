#!/usr/bin/env bash
# Loads a page through Sorvel's relay route with headless Chromium: sorvel-relay runs as a
# CGI under lighttpd (with its streaming settings), the page and its files come from a
# second lighttpd. The page's WebP image, its WOFF2 font and a 3 MiB binary file fetched by
# script all hold zero bytes; the page itself checks that each arrived intact.
# Runs only on loopback; the suite runs it inside a private network namespace.
# Usage: binary.sh BUILD_DIR   (exit 77: skipped, no chromium or no font tools)
set -euo pipefail
build=$(cd "$1" && pwd)
chromium=$(command -v chromium || command -v chromium-browser || true)
[ -n "$chromium" ] || { echo "chromium not installed: skipped"; exit 77; }
py=/usr/bin/python3
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
"$py" -c 'import fontTools, brotli' 2>/dev/null && [ -f "$font" ] \
  || { echo "python3-fonttools, python3-brotli or fonts-dejavu-core missing (scripts/deps installs them): skipped"; exit 77; }

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

free_port() { "$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; echo "port $1 never opened" >&2; return 1; }

proxy=$(free_port)
mkdir -p "$work/www" "$work/cgi" "$work/proxy"
# A 1x1 lossless WebP (its RIFF length field holds zero bytes), a WOFF2 made from DejaVu
# Sans, and 3 MiB of random bytes, more than Sorvel and the relay hold whole.
base64 -d > "$work/www/pic.webp" <<<'UklGRhoAAABXRUJQVlA4TA0AAAAvAAAAEAcQERGIiP4HAA=='
"$py" - "$font" "$work/www/font.woff2" <<'EOF'
import sys
from fontTools.ttLib import TTFont
f = TTFont(sys.argv[1])
f.flavor = "woff2"
f.save(sys.argv[2])
EOF
read -r size hash < <("$py" - "$work/www/data.bin" <<'EOF'
import os, sys
data = bytearray(os.urandom(3 * 1024 * 1024))
data[1000] = 0
open(sys.argv[1], "wb").write(data)
h = 2166136261
for b in data[::97]:  # FNV-1a over every 97th byte, as the page computes it
    h = ((h ^ b) * 16777619) & 0xFFFFFFFF
print(len(data), h)
EOF
)
cat > "$work/www/page.html" <<HTML
<html><body><p id="t">relayed page</p>
<script>
var t = document.getElementById('t');
var i = new Image();
i.onload = function () { t.textContent += ' webp ' + i.naturalWidth + 'x' + i.naturalHeight; };
i.onerror = function () { t.textContent += ' webp failed'; };
i.src = '/pic.webp';
new FontFace('Relayed', 'url(/font.woff2)').load().then(function (f) { t.textContent += ' font ok'; },
                                                        function () { t.textContent += ' font failed'; });
fetch('/data.bin').then(function (r) { return r.arrayBuffer(); }).then(function (b) {
  var a = new Uint8Array(b), h = 2166136261;
  for (var k = 0; k < a.length; k += 97) h = Math.imul(h ^ a[k], 16777619) >>> 0;
  t.textContent += ' data ' + a.length + ' ' + h;
}, function () { t.textContent += ' data failed'; });
</script></body></html>
HTML
cp "$build/sorvel-relay" "$work/cgi/rel.cgi"; printf 'AllowPrivateTargets=1\r\n' > "$work/cgi/sorvel-relay.ini"
# start_lighttpd NAME SETTINGS: lighttpd on a free port, tried again on another when a
# parallel test took the port first; the port goes to the variable NAME.
start_lighttpd() {
  local name=$1 settings=$2 port pid
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    printf 'server.bind = "127.0.0.1"\nserver.port = %s\nserver.errorlog = "%s"\n%s\n' \
      "$port" "$work/$name.log" "$settings" > "$work/$name.conf"
    /usr/sbin/lighttpd -D -f "$work/$name.conf" >"$work/$name.out" 2>&1 & pid=$!
    sleep 0.2
    if kill -0 "$pid" 2>/dev/null && wait_port "$port"; then pids+=($pid); printf -v "$name" '%s' "$port"; return 0; fi
    kill "$pid" 2>/dev/null || true
  done
  echo "lighttpd ($name) did not start" >&2
  return 1
}
start_lighttpd web 'server.document-root = "'"$work/www"'"
mimetype.assign = ( ".html" => "text/html", ".webp" => "image/webp", ".woff2" => "font/woff2", ".bin" => "application/octet-stream" )'
start_lighttpd cgi 'server.modules = ( "mod_access", "mod_cgi" )
server.document-root = "'"$work/cgi"'"
cgi.assign = ( ".cgi" => "" )
url.access-deny = ( ".ini" )
server.stream-response-body = 2
server.stream-request-body = 2'

cp "$build/sorvel" "$work/proxy/"
key='34,82,81,98,41,97,31,68,80,34,6,23,38,52,81,86,68,55,93,43,52,65,93,46,95,69,8,54,55,37,13,14,23,55,62,48,59,23,75,46,23,3,86,1,78,36,16,18,39,4,66,5,70,74,42,11,27,41,60,85,32,92,65,99,47,66,98,26,33,19,64,10,96,48,87,11,95,51,63,89,72,71,77,50,57,89,49,62,90,62,75,52,91,89,32,72,34,41,87,72,41,18,39,81,87,10,37,82,23,27,79,97,67,72,38,51,11,73,76,23,7,91,83,20,20,55,96,32'
printf 'Port=%s\r\nRelayUrl=http://127.0.0.1:%s/rel.cgi\r\nRandKey=%s\r\n' "$proxy" "$cgi" "$key" > "$work/proxy/sorvel.ini"
QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="sorvel.log.info=true" QT_MESSAGE_PATTERN="%{message}" \
  "$work/proxy/sorvel" > "$work/sorvel.log" 2>&1 & pids+=($!)
wait_port "$proxy"

sandbox=(); [ "$(id -u)" = 0 ] && sandbox=(--no-sandbox)
dom=$(timeout 90 "$chromium" --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync "${sandbox[@]}" --user-data-dir="$work/profile" \
  --proxy-server="http://127.0.0.1:$proxy" --proxy-bypass-list="<-loopback>" \
  --virtual-time-budget=20000 --dump-dom "http://127.0.0.1:$web/page.html" 2>"$work/chromium.log" || true)

status=0
for want in "webp 1x1" "font ok" "data $size $hash"; do
  grep -q "$want" <<<"$dom" || { echo "the page does not show '$want':"; grep -o '<p id="t">[^<]*' <<<"$dom" || echo "$dom"; status=1; }
done
for f in page.html pic.webp font.woff2 data.bin; do
  grep -q ":Crypt http://127.0.0.1:$web/$f" "$work/sorvel.log" || { echo "$f did not take the relay route"; status=1; }
done
grep -q ":Err(Relay server)" "$work/sorvel.log" && { echo "a relay answer was unusable"; status=1; }
[ $status = 0 ] || { echo "--- sorvel log"; cat "$work/sorvel.log"; echo "--- cgi log"; cat "$work/cgi.log" 2>/dev/null; }
[ $status = 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $status
