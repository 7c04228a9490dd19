#!/usr/bin/env bash
# Loads a page through Sorvel's relay route with headless Chromium: sorvel-relay runs as a
# CGI under lighttpd (with its streaming settings), the page and its files come from a
# second lighttpd. The page's WebP image, its WOFF2 font and a 3 MiB binary file fetched by
# script all hold zero bytes; the page itself checks that each arrived intact.
# Runs only on loopback; the suite runs it inside a private network namespace.
# Usage: binary.sh BUILD_DIR   (exit 77: skipped, no chromium or no font tools)
set -euo pipefail
build=$(cd "$1" && pwd)
source "$(dirname "$0")/lib.sh"
py=/usr/bin/python3
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
"$py" -c 'import fontTools, brotli' 2>/dev/null && [ -f "$font" ] \
  || { echo "python3-fonttools, python3-brotli or fonts-dejavu-core missing (scripts/deps installs them): skipped"; exit 77; }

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
start_lighttpd web 'server.document-root = "'"$work/www"'"
mimetype.assign = ( ".html" => "text/html", ".webp" => "image/webp", ".woff2" => "font/woff2", ".bin" => "application/octet-stream" )'
start_lighttpd cgi 'server.modules = ( "mod_access", "mod_cgi" )
server.document-root = "'"$work/cgi"'"
cgi.assign = ( ".cgi" => "" )
url.access-deny = ( ".ini" )
server.stream-response-body = 2
server.stream-request-body = 2'

cp "$build/sorvel" "$work/proxy/"
start_sorvel "RelayUrl=http://127.0.0.1:$cgi/rel.cgi" "RandKey=$default_key"

dom=$(browse "$proxy" "http://127.0.0.1:$web/page.html" 20000 90)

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
