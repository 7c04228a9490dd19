#!/usr/bin/env bash
# A hostile page tries to read a service on the user's own loopback: its image URL answers
# "302 Location: http://127.0.0.1:SECRET/secret.txt", and its script fetches that image URL.
# The proxy must hand the redirect to Chromium, which follows it as a cross-origin request and
# keeps the answer from the page; followed inside the proxy, the page would read the secret
# under its own origin (the image goes on the direct route, by its extension).
# Usage: redirect.sh BUILD_DIR   (exit 77: skipped, no chromium)
set -euo pipefail
build=$(cd "$1" && pwd)
source "$(dirname "$0")/lib.sh"

mkdir -p "$work/secret" "$work/relay" "$work/proxy"
echo "loopback-secret-42" > "$work/secret/secret.txt"
start_lighttpd secret 'server.document-root = "'"$work/secret"'"'

# The hostile origin: the page, and its "image" that redirects into the user's loopback.
cat > "$work/origin.py" <<'PY'
import sys, http.server
port, target = int(sys.argv[1]), sys.argv[2]
page = b"""<html><body><p id="t">page</p><script>
fetch('/x.jpg').then(function (r) { return r.text(); })
  .then(function (t) { document.getElementById('t').textContent = 'read: ' + t; })
  .catch(function (e) { document.getElementById('t').textContent = 'kept from the page'; });
</script></body></html>"""
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith('/page.html'):
            self.send_response(200); self.send_header('Content-Type', 'text/html')
            self.send_header('Content-Length', str(len(page))); self.end_headers(); self.wfile.write(page)
        else:
            self.send_response(302); self.send_header('Location', target)
            self.send_header('Content-Length', '0'); self.end_headers()
    def log_message(self, *a): pass
http.server.HTTPServer(('127.0.0.1', port), H).serve_forever()
PY
start_server origin "$work/origin.log" python3 "$work/origin.py" @PORT@ "http://127.0.0.1:$secret/secret.txt"
start_relay relay ""
cp "$build/sorvel" "$work/proxy/"

start_sorvel "RelayUrl=http://127.0.0.1:$relay/rel.cgi" "RandKey=$default_key"
dom=$(browse "$proxy" "http://127.0.0.1:$origin/page.html")

status=0
grep -q 'id="t">kept from the page<' <<<"$dom" || { echo "the page read what the redirect pointed at:"; echo "$dom"; status=1; }
grep -q ":Bypass http://127.0.0.1:$origin/x.jpg" "$work/sorvel.log" || { echo "the image did not go direct"; status=1; }
[ $status = 0 ] || { echo "--- sorvel log"; cat "$work/sorvel.log"; }
[ $status = 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $status
