#!/usr/bin/env bash
# Loads pages through Sorvel with headless Chromium: a page on the relay route (through
# sorvel-relay standalone) whose image comes on the direct route, all served by lighttpd.
# Runs only on loopback; the suite runs it inside a private network namespace.
# Usage: chromium.sh BUILD_DIR   (exit 77: skipped, no chromium)
set -euo pipefail
build=$(cd "$1" && pwd)
source "$(dirname "$0")/lib.sh"

mkdir -p "$work/www" "$work/relay" "$work/proxy"
# A 2x3 PNG, and a page that reports the image's size once the direct route delivered it.
image_page "$work/www"
start_lighttpd web 'server.document-root = "'"$work/www"'"
mimetype.assign = ( ".html" => "text/html", ".png" => "image/png" )'
start_relay relay ""
cp "$build/sorvel" "$work/proxy/"
start_sorvel "RelayUrl=http://127.0.0.1:$relay/rel.cgi" "RandKey=$default_key"

dom=$(browse "$proxy" "http://127.0.0.1:$web/page.html")

status=0
grep -q 'relayed page image 2x3' <<<"$dom" || { echo "page did not show the relayed page with its image:"; echo "$dom"; status=1; }
grep -q ':Crypt http://127.0.0.1:'"$web"'/page.html' "$work/sorvel.log" || { echo "no relay line in the log"; status=1; }
grep -q ':Bypass http://127.0.0.1:'"$web"'/pic.png' "$work/sorvel.log" || { echo "no direct line in the log"; status=1; }
[ $status = 0 ] || { echo "--- sorvel log"; cat "$work/sorvel.log"; echo "--- relay log"; cat "$work/relay.log"; }
[ $status = 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $status
