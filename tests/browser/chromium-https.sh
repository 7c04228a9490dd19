#!/usr/bin/env bash
# Headless Chromium loads an https page through Sorvel with HttpsRelay on: the page over the
# relay route (sorvel-relay standalone with --tls-cert, an https relay URL), its image on the
# direct route, both from lighttpd with TLS. Chromium trusts Sorvel's local CA through its
# NSS database, put there by sorvel --install-ca. Loopback only; the suite runs it inside a
# private network namespace.
# Usage: chromium-https.sh BUILD_DIR   (exit 77: skipped, no chromium or certutil)
set -euo pipefail
build=$(cd "$1" && pwd)
chromium=$(command -v chromium || command -v chromium-browser || true)
[ -n "$chromium" ] || { echo "chromium not installed: skipped"; exit 77; }
command -v certutil >/dev/null || { echo "certutil not installed: skipped"; exit 77; }

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; echo "port $1 never opened" >&2; return 1; }

web=$(free_port); relay=$(free_port); proxy=$(free_port)
mkdir -p "$work/www" "$work/relay" "$work/proxy" "$work/home" "$work/pki"
chmod 700 "$work/proxy"

# A test CA of its own for the origin and the relay, which Sorvel and the relay trust by CaFile.
cd "$work/pki"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt -days 2 \
  -subj /CN=test-ca -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' > ext
openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt -days 2 -extfile ext 2>/dev/null
chmod 600 srv.key
cd - >/dev/null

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
server.modules = ( "mod_openssl" )
server.document-root = "$work/www"
server.bind = "127.0.0.1"
server.port = $web
server.errorlog = "$work/lighttpd.log"
ssl.engine = "enable"
ssl.pemfile = "$work/pki/srv.crt"
ssl.privkey = "$work/pki/srv.key"
mimetype.assign = ( ".html" => "text/html", ".png" => "image/png" )
CONF
/usr/sbin/lighttpd -D -f "$work/lighttpd.conf" & pids+=($!)
cp "$build/sorvel-relay" "$work/relay/"
printf 'AllowPrivateTargets=1\r\nCaFile=%s\r\n' "$work/pki/ca.crt" > "$work/relay/sorvel-relay.ini"
"$work/relay/sorvel-relay" --listen "127.0.0.1:$relay" --tls-cert "$work/pki/srv.crt" --tls-key "$work/pki/srv.key" \
  > "$work/relay.log" 2>&1 & pids+=($!)
cp "$build/sorvel" "$work/proxy/"
key='34,82,81,98,41,97,31,68,80,34,6,23,38,52,81,86,68,55,93,43,52,65,93,46,95,69,8,54,55,37,13,14,23,55,62,48,59,23,75,46,23,3,86,1,78,36,16,18,39,4,66,5,70,74,42,11,27,41,60,85,32,92,65,99,47,66,98,26,33,19,64,10,96,48,87,11,95,51,63,89,72,71,77,50,57,89,49,62,90,62,75,52,91,89,32,72,34,41,87,72,41,18,39,81,87,10,37,82,23,27,79,97,67,72,38,51,11,73,76,23,7,91,83,20,20,55,96,32'
printf 'Port=%s\r\nRelayUrl=https://127.0.0.1:%s/rel.cgi\r\nRandKey=%s\r\nHttpsRelay=1\r\nCaFile=%s\r\n' \
  "$proxy" "$relay" "$key" "$work/pki/ca.crt" > "$work/proxy/sorvel.ini"
# The browser's trust: Sorvel's CA in the NSS database of this HOME.
HOME="$work/home" "$work/proxy/sorvel" --install-ca > "$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
HOME="$work/home" QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="sorvel.log.info=true" QT_MESSAGE_PATTERN="%{message}" \
  "$work/proxy/sorvel" > "$work/sorvel.log" 2>&1 & pids+=($!)
wait_port "$web"; wait_port "$relay"; wait_port "$proxy"

sandbox=(); [ "$(id -u)" = 0 ] && sandbox=(--no-sandbox)
dom=$(HOME="$work/home" timeout 60 "$chromium" --headless --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync "${sandbox[@]}" \
  --user-data-dir="$work/profile" --proxy-server="http://127.0.0.1:$proxy" --proxy-bypass-list="<-loopback>" \
  --virtual-time-budget=5000 --dump-dom "https://127.0.0.1:$web/page.html" 2>"$work/chromium.log" || true)

status=0
grep -q 'relayed page image 2x3' <<<"$dom" || { echo "page did not show the relayed page with its image:"; echo "$dom"; status=1; }
grep -q ":Crypt https://127.0.0.1:$web/page.html" "$work/sorvel.log" || { echo "no relay line in the log"; status=1; }
grep -q ":Bypass https://127.0.0.1:$web/pic.png" "$work/sorvel.log" || { echo "no direct line in the log"; status=1; }
# Chromium may open a spare connection and drop it unused; a refused certificate is a failure.
if grep "Err TLS" "$work/sorvel.log" | grep -qiE "certificate|unknown ca|bad cert"; then
  echo "the browser refused Sorvel's certificate"; status=1
fi
[ $status = 0 ] || { echo "--- sorvel log"; cat "$work/sorvel.log"; echo "--- relay log"; cat "$work/relay.log"; tail -20 "$work/chromium.log"; }
[ $status = 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $status
