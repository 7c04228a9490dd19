#!/usr/bin/env bash
# Loads a page through Sorvel with headless Chromium, on the relay route through rel.php
# (php-cgi) or rel.cgi (Perl CGI) under lighttpd with Basic authentication: the page and a
# POST it makes go through the relay, its image comes on the direct route.
# Runs only on loopback; the suite runs it inside a private network namespace.
# Usage: chromium-relay.sh BUILD_DIR php|perl   (exit 77: skipped, a program is missing)
set -euo pipefail
build=$(cd "$1" && pwd)
kind=$2
src=$(cd "$(dirname "$0")/../.." && pwd)
chromium=$(command -v chromium || command -v chromium-browser || true)
[ -n "$chromium" ] || { echo "chromium not installed: skipped"; exit 77; }
case $kind in
  php) script=rel.php; need=php-cgi ;;
  perl) script=rel.cgi; need=perl ;;
  *) echo "unknown relay kind $kind" >&2; exit 2 ;;
esac
command -v "$need" >/dev/null || { echo "$need not installed: skipped"; exit 77; }

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; echo "port $1 never opened" >&2; return 1; }

web=$(free_port); relay=$(free_port); proxy=$(free_port)
mkdir -p "$work/www" "$work/relay" "$work/proxy"
# The origin: a page, a 2x3 PNG, and /echo, which answers a POST with its body.
base64 -d > "$work/www/pic.png" <<<'iVBORw0KGgoAAAANSUhEUgAAAAIAAAADCAIAAAA2iEnWAAAAEElEQVR4nGP4z8AARAwoFABE0AX7pM/egAAAAABJRU5ErkJggg=='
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
python3 "$work/origin.py" "$web" "$work/www" > "$work/origin.log" 2>&1 & pids+=($!)

# The relay as a user deploys it: the script, its settings (refused to the web server, loopback
# targets allowed for this test), and lighttpd with Basic authentication in front.
key='5,82,81,98,41,97,31,68,80,34,6,23,38,52,81,86,68,55,93,43,52,65,93,46,95,69,8,54,55,37,13,14,23,55,62,48,59,23,75,46,23,3,86,1,78,36,16,18,39,4,66,5,70,74,42,11,27,41,60,85,32,92,65,99,47,66,98,26,33,19,64,10,96,48,87,11,95,51,63,89,72,71,77,50,57,89,49,62,90,62,75,52,91,89,32,72,34,41,87,72,41,18,39,81,87,10,37,82,23,27,79,97,67,72,38,51,11,73,76,23,7,91,83,20,20,55,96,99'
if [ "$kind" = php ]; then
  cp "$src/relay-script/php/rel.php" "$work/relay/"
  cp "$src/relay-script/php/user.ini" "$work/relay/.user.ini"
  sed -e "s/'RandKey' => ''/'RandKey' => '$key'/" -e "s/'AllowPrivateTargets' => false/'AllowPrivateTargets' => true/" \
    "$src/relay-script/php/rel-config.php" > "$work/relay/rel-config.php"
else
  cp "$src/relay-script/perl/rel.cgi" "$work/relay/"
  sed -e "s/RandKey => ''/RandKey => '$key'/" -e "s/AllowPrivateTargets => 0/AllowPrivateTargets => 1/" \
    "$src/relay-script/perl/rel-config.pl" > "$work/relay/rel-config.pl"
fi
grep -q "$key" "$work/relay/rel-config."* || { echo "the settings file was not written"; exit 1; }
printf 'sorvel:s3cret|pw\n' > "$work/users"
cat > "$work/lighttpd.conf" <<CONF
server.modules = ( "mod_access", "mod_auth", "mod_authn_file", "mod_cgi" )
server.document-root = "$work/relay"
server.bind = "127.0.0.1"
server.port = $relay
server.errorlog = "$work/lighttpd.log"
server.stream-request-body = 2
server.stream-response-body = 2
cgi.assign = ( ".cgi" => "", ".php" => "/usr/bin/php-cgi" )
url.access-deny = ( ".ini", "rel-config.php", "rel-config.pl", "~" )
auth.backend = "plain"
auth.backend.plain.userfile = "$work/users"
auth.require = ( "/$script" => ( "method" => "basic", "realm" => "relay", "require" => "valid-user" ) )
CONF
/usr/sbin/lighttpd -D -f "$work/lighttpd.conf" & pids+=($!)

cp "$build/sorvel" "$work/proxy/"
stored=$(python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import conformance as c; sys.stdout.buffer.write(c.encrypt(b"s3cret|pw", 77, c.parse_key(sys.argv[2]))[1:])' "$src/tests/relay-conformance" "$key")
printf 'Port=%s\r\nRelayUrl=http://127.0.0.1:%s/%s\r\nRandKey=%s\r\nBasicAuth=1\r\nUser=sorvel\r\nPassword=%s\r\n' \
  "$proxy" "$relay" "$script" "$key" "$stored" > "$work/proxy/sorvel.ini"
QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="sorvel.log.info=true" QT_MESSAGE_PATTERN="%{message}" \
  "$work/proxy/sorvel" > "$work/sorvel.log" 2>&1 & pids+=($!)
wait_port "$web"; wait_port "$relay"; wait_port "$proxy"

sandbox=(); [ "$(id -u)" = 0 ] && sandbox=(--no-sandbox)
dom=$(timeout 60 "$chromium" --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync "${sandbox[@]}" --user-data-dir="$work/profile" \
  --proxy-server="http://127.0.0.1:$proxy" --proxy-bypass-list="<-loopback>" \
  --virtual-time-budget=8000 --dump-dom "http://127.0.0.1:$web/page.html" 2>"$work/chromium.log" || true)

status=0
want="relayed page image 2x3 echo[/echo?q=1%7C2 a|b/|c=あ]"
grep -qF "$want" <<<"$dom" || { echo "the page did not show the relayed page, its image and its POST:"; echo "$dom"; status=1; }
grep -q ':Crypt http://127.0.0.1:'"$web"'/page.html' "$work/sorvel.log" || { echo "no relay line for the page"; status=1; }
grep -q ':Crypt http://127.0.0.1:'"$web"'/echo' "$work/sorvel.log" || { echo "no relay line for the POST"; status=1; }
grep -q ':Bypass http://127.0.0.1:'"$web"'/pic.png' "$work/sorvel.log" || { echo "no direct line for the image"; status=1; }
[ $status = 0 ] || { echo "--- sorvel log"; cat "$work/sorvel.log"; echo "--- lighttpd log"; cat "$work/lighttpd.log"; }
[ $status = 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $status
