#!/usr/bin/env bash
# Loads a page through Sorvel with headless Chromium, on the relay route through rel.php
# (php-cgi) or rel.cgi (Perl CGI) under lighttpd, or rel.mjs under workerd, with Basic
# authentication: the page and a POST it makes go through the relay, its image comes on the
# direct route. Runs only on loopback; the suite runs it inside a private network namespace.
# Usage: chromium-relay.sh BUILD_DIR php|perl|worker   (exit 77: skipped, a program is missing;
# workerd missing is a failure: scripts/deps installs it)
set -euo pipefail
build=$(cd "$1" && pwd)
kind=$2
src=$(cd "$(dirname "$0")/../.." && pwd)
source "$(dirname "$0")/lib.sh"
case $kind in
  php) deployed=php-cgi; need=php-cgi ;;
  perl) deployed=perl-cgi; need=perl ;;
  worker) deployed=workerd; need=python3
    "$src/scripts/worker-deps" --check >/dev/null || { echo "0 passed, 1 failed"; exit 1; } ;;
  *) echo "unknown relay kind $kind" >&2; exit 2 ;;
esac
command -v "$need" >/dev/null || { echo "$need not installed: skipped"; exit 77; }

mkdir -p "$work/www" "$work/relay" "$work/proxy"
# The origin: a page, a 2x3 PNG, and /echo, which answers a POST with its body.
image_png "$work/www"
cat > "$work/www/page.html" <<'HTML'
<html><body><p id="t">relayed page</p>
<script>
var t = document.getElementById('t');
function post() {
  fetch('/echo?q=1%7C2', { method: 'POST', body: 'a|b\r\n|c=\u3042' })
    .then(function (r) { return r.text(); })
    .then(function (x) { t.textContent += ' ' + x; }, function () { t.textContent += ' post failed'; });
}
var i = new Image();
i.onload = function () { t.textContent += ' image ' + i.naturalWidth + 'x' + i.naturalHeight; post(); };
i.onerror = function () { t.textContent += ' image failed'; post(); };
i.src = '/pic.png';
</script></body></html>
HTML
cat > "$work/origin.py" <<'PY'
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        name = self.path.split("?")[0].lstrip("/")
        body = open(sys.argv[2] + "/" + name, "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "image/png" if name.endswith(".png") else "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_POST(self):
        got = self.rfile.read(int(self.headers["Content-Length"]))
        body = b"echo[" + self.path.encode() + b" " + got.replace(b"\r\n", b"/") + b"]"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
start_server web "$work/origin.log" python3 "$work/origin.py" @PORT@ "$work/www"

# The relay deployed as the conformance suite deploys it: its settings refused to the web
# server, Basic authentication in front, loopback targets allowed for this test. It prints
# the relay's URL once the relay listens (on a port it picks, tried again when taken).
key='5,82,81,98,41,97,31,68,80,34,6,23,38,52,81,86,68,55,93,43,52,65,93,46,95,69,8,54,55,37,13,14,23,55,62,48,59,23,75,46,23,3,86,1,78,36,16,18,39,4,66,5,70,74,42,11,27,41,60,85,32,92,65,99,47,66,98,26,33,19,64,10,96,48,87,11,95,51,63,89,72,71,77,50,57,89,49,62,90,62,75,52,91,89,32,72,34,41,87,72,41,18,39,81,87,10,37,82,23,27,79,97,67,72,38,51,11,73,76,23,7,91,83,20,20,55,96,99'
python3 "$src/tests/relay-conformance/deploy.py" serve "$deployed" --build "$build" --dir "$work/relay" \
  --key "$key" > "$work/relay.url" 2> "$work/relay.log" & pids+=($!)
wait_log "$work/relay.url" "http://127.0.0.1:" "${pids[-1]}" || { echo "the relay did not start:"; cat "$work/relay.log"; exit 1; }
relayurl=$(cat "$work/relay.url")
read -r user password < <(python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import deploy; print(deploy.USER, deploy.PASSWORD)' "$src/tests/relay-conformance")

cp "$build/sorvel" "$work/proxy/"
stored=$(python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import conformance as c; sys.stdout.buffer.write(c.encrypt(sys.argv[3].encode(), 77, c.parse_key(sys.argv[2]))[1:])' "$src/tests/relay-conformance" "$key" "$password")
start_sorvel "RelayUrl=$relayurl" "RandKey=$key" BasicAuth=1 "User=$user" "Password=$stored"

dom=$(browse "$proxy" "http://127.0.0.1:$web/page.html" 8000)

status=0
want="relayed page image 2x3 echo[/echo?q=1%7C2 a|b/|c=あ]"
grep -qF "$want" <<<"$dom" || { echo "the page did not show the relayed page, its image and its POST:"; echo "$dom"; status=1; }
grep -q ':Crypt http://127.0.0.1:'"$web"'/page.html' "$work/sorvel.log" || { echo "no relay line for the page"; status=1; }
grep -q ':Crypt http://127.0.0.1:'"$web"'/echo' "$work/sorvel.log" || { echo "no relay line for the POST"; status=1; }
grep -q ':Bypass http://127.0.0.1:'"$web"'/pic.png' "$work/sorvel.log" || { echo "no direct line for the image"; status=1; }
[ $status = 0 ] || { echo "--- sorvel log"; cat "$work/sorvel.log"; echo "--- relay log"; cat "$work/relay.log" "$work"/relay/*.log; }
[ $status = 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $status
