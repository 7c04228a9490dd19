#!/usr/bin/env bash
# Headless Chromium loads an https page through Sorvel with HttpsRelay on: the page over the
# relay route (sorvel-relay standalone with --tls-cert, an https relay URL), its image on the
# direct route, both from lighttpd with TLS. Chromium trusts Sorvel's local CA through its
# NSS database, put there by sorvel --install-ca. Loopback only; the suite runs it inside a
# private network namespace.
# Usage: chromium-https.sh BUILD_DIR   (exit 77: skipped, no chromium or certutil)
set -euo pipefail
build=$(cd "$1" && pwd)
source "$(dirname "$0")/lib.sh"
command -v certutil >/dev/null || { echo "certutil not installed: skipped"; exit 77; }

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

image_page "$work/www"
start_lighttpd web 'server.modules = ( "mod_openssl" )
server.document-root = "'"$work/www"'"
ssl.engine = "enable"
ssl.pemfile = "'"$work/pki/srv.crt"'"
ssl.privkey = "'"$work/pki/srv.key"'"
mimetype.assign = ( ".html" => "text/html", ".png" => "image/png" )'
start_relay relay "CaFile=$work/pki/ca.crt"$'\r\n' --tls-cert "$work/pki/srv.crt" --tls-key "$work/pki/srv.key"
cp "$build/sorvel" "$work/proxy/"
ini=("RelayUrl=https://127.0.0.1:$relay/rel.cgi" "RandKey=$default_key" HttpsRelay=1 "CaFile=$work/pki/ca.crt")
printf '%s\r\n' "Port=0" "${ini[@]}" > "$work/proxy/sorvel.ini"
# The browser's trust: Sorvel's CA in the NSS database of this HOME.
HOME="$work/home" "$work/proxy/sorvel" --install-ca > "$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
HOME="$work/home" start_sorvel "${ini[@]}"

dom=$(HOME="$work/home" browse "$proxy" "https://127.0.0.1:$web/page.html")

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
