#!/usr/bin/env bash
# Loads pages through Sorvel with headless Chromium: a page on the relay route (through
# sorvel-relay standalone) whose image comes on the direct route, all served by lighttpd.
# Runs only on loopback; the suite runs it inside a private network namespace.
# Usage: chromium.sh BUILD_DIR   (exit 77: skipped, no chromium)
set -euo pipefail
build=$(cd "$1" && pwd)
source "$(dirname "$0")/lib.sh"

web=$(free_port); proxy=$(free_port)
mkdir -p "$work/www" "$work/relay" "$work/proxy"
# A 2x3 PNG, and a page that reports the image's size once the direct route delivered it.
image_page "$work/www"
cat > "$work/lighttpd.conf" <<CONF
server.document-root = "$work/www"
server.bind = "127.0.0.1"
server.port = $web
server.errorlog = "$work/lighttpd.log"
mimetype.assign = ( ".html" => "text/html", ".png" => "image/png" )
CONF
/usr/sbin/lighttpd -D -f "$work/lighttpd.conf" & pids+=($!)
start_relay relay ""
cp "$build/sorvel" "$work/proxy/"
printf 'Port=%s\r\nRelayUrl=http://127.0.0.1:%s/rel.cgi\r\nRandKey=%s\r\n' "$proxy" "$relay" "$default_key" > "$work/proxy/sorvel.ini"
start_sorvel
wait_port "$web"; wait_port "$relay"; wait_port "$proxy"

dom=$(browse "$proxy" "http://127.0.0.1:$web/page.html")

status=0
grep -q 'relayed page image 2x3' <<<"$dom" || { echo "page did not show the relayed page with its image:"; echo "$dom"; status=1; }
grep -q ':Crypt http://127.0.0.1:'"$web"'/page.html' "$work/sorvel.log" || { echo "no relay line in the log"; status=1; }
grep -q ':Bypass http://127.0.0.1:'"$web"'/pic.png' "$work/sorvel.log" || { echo "no direct line in the log"; status=1; }
[ $status = 0 ] || { echo "--- sorvel log"; cat "$work/sorvel.log"; echo "--- relay log"; cat "$work/relay.log"; }
[ $status = 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $status
