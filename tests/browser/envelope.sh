#!/usr/bin/env bash
# A hostile page in headless Chromium, through Sorvel and sorvel-relay standalone: an image
# URL whose query holds "|Cookie:...", a POST to a URL ending in "|", and a POST with a
# header line whose name begins with "|". The origin (a recording server of our own) must
# receive each request with its whole query and body and no header line the page made up.
# Runs only on loopback; the suite runs it inside a private network namespace.
# Usage: envelope.sh BUILD_DIR   (exit 77: skipped, no chromium)
set -euo pipefail
build=$(cd "$1" && pwd)
source "$(dirname "$0")/lib.sh"

mkdir -p "$work/relay" "$work/proxy"

# The origin: serves the page and records every request it gets, one JSON line each.
cat > "$work/origin.py" <<'PY'
import http.server, json, sys
port, record = int(sys.argv[1]), sys.argv[2]
PAGE = b"""<html><body><p id="t">page</p><script>
var img = new Image();
var left = 3;
function one(what) { document.getElementById('t').textContent += ' ' + what; if (--left == 0) document.getElementById('t').textContent += ' done'; }
img.onload = img.onerror = function () { one('img'); };
img.src = '/c?q=1|Cookie:session=attacker;x=';
fetch('/p?a=1|', {method: 'POST', body: 'whole=body', headers: {'Content-Type': 'text/plain'}}).then(function () { one('post'); }, function () { one('post failed'); });
fetch('/p2', {method: 'POST', body: 'b2', headers: {'|x': '1'}}).then(function () { one('bar'); }, function () { one('bar failed'); });
</script></body></html>"""
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def handle_one(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with open(record, "a") as f:
            f.write(json.dumps({"line": self.requestline, "headers": [k + ": " + v for k, v in self.headers.items()],
                                "body": body.decode("latin-1")}) + "\n")
        out = PAGE if self.path == "/page.html" else b"ok"
        self.send_response(200)
        self.send_header("Content-Type", "text/html" if self.path == "/page.html" else "text/plain")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    do_GET = do_POST = handle_one
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", port), H).serve_forever()
PY
start_server web "$work/origin.log" python3 "$work/origin.py" @PORT@ "$work/requests.jsonl"
start_relay relay ""
cp "$build/sorvel" "$work/proxy/"
start_sorvel "RelayUrl=http://127.0.0.1:$relay/rel.cgi" "RandKey=$default_key"

dom=$(browse "$proxy" "http://127.0.0.1:$web/page.html")

status=0
grep -q ' done' <<<"$dom" || { echo "the page did not finish its requests:"; echo "$dom"; status=1; }
python3 - "$work/requests.jsonl" <<'PY' || status=1
import json, sys
seen = [json.loads(l) for l in open(sys.argv[1])]
def find(prefix):
    hits = [r for r in seen if r["line"].startswith(prefix)]
    if not hits:
        print("the origin never got " + prefix, [r["line"] for r in seen])
        sys.exit(1)
    return hits[0]
bad = 0
img = find("GET /c?")
if img["line"] != "GET /c?q=1%7CCookie:session=attacker;x= HTTP/1.1":
    print("image request line:", img["line"]); bad = 1
post = find("POST /p?")
if post["line"] != "POST /p?a=1%7C HTTP/1.1" or post["body"] != "whole=body":
    print("POST to a URL ending in |:", post); bad = 1
bar = find("POST /p2 ")
if bar["body"] != "b2":
    print("POST with a | header line:", bar); bad = 1
for r in seen:
    for h in r["headers"]:
        if "attacker" in h or h.startswith("|"):
            print("a header line the page made up reached the origin:", r["line"], h); bad = 1
    if not any(h.lower().startswith("user-agent:") for h in r["headers"]):
        print("the browser's own lines did not arrive as header lines:", r); bad = 1
sys.exit(bad)
PY
[ $status = 0 ] || { echo "--- requests"; cat "$work/requests.jsonl" 2>/dev/null; echo "--- sorvel log"; cat "$work/sorvel.log"; echo "--- relay log"; cat "$work/relay.log"; }
[ $status = 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $status
