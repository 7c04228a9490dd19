#!/usr/bin/env bash
# The key check between Sorvel and sorvel-relay, with real programs on loopback: a key that
# differs in one number on either side is refused by the relay before it fetches anything
# and gives the browser an error; an answer with a byte changed on the way (a stand-in
# between relay and proxy) is refused, whole and streamed; a relay that sends no check
# (the stand-in takes it off) still works and is told once; --check-relays says "key".
# Usage: keycheck.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
without_chromium=1
source "$src/tests/browser/lib.sh"
mkdir -p "$work/relay" "$work/proxy" "$work/www"
cp "$build/sorvel" "$work/proxy/"

python3 - "$work/www" <<'PY'
import random, sys
open(sys.argv[1] + "/small", "wb").write(b"small page|" * 200)
open(sys.argv[1] + "/large", "wb").write(random.Random(3).randbytes(3 << 20))
PY
cat > "$work/origin.py" <<'PY'
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(sys.argv[3], "a") as log:
            log.write(self.path + "\n")
        body = open(sys.argv[2] + self.path, "rb").read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
# The stand-in between proxy and relay: passes the request on, and the relay's whole answer
# back, after changing it as the relay URL's path says: /flip changes one byte of the
# cipher text, /strip takes off the key check after the closing "|", /pass changes nothing.
cat > "$work/standin.py" <<'PY'
import socket, sys, threading
relay = int(sys.argv[2])
def read_request(c):
    data = b""
    while b"\r\n\r\n" not in data:
        data += c.recv(65536)
    head, _, rest = data.partition(b"\r\n\r\n")
    n = [int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0]
    while len(rest) < n:
        rest += c.recv(1 << 20)
    return head, rest
def serve(c):
    head, body = read_request(c)
    mode = head.split(b" ")[1]
    r = socket.create_connection(("127.0.0.1", relay))
    r.sendall(head + b"\r\n\r\n" + body)
    answer = b""
    while True:
        piece = r.recv(1 << 20)
        if not piece:
            break
        answer += piece
    h, _, b = answer.partition(b"\r\n\r\n")
    if mode.startswith(b"/flip"):
        at = len(b) // 3
        b = b[:at] + (b"b" if b[at:at + 1] == b"a" else b"a") + b[at + 1:]
    elif mode.startswith(b"/strip"):
        b = b[:b.index(b"|", 2) + 1] if b.startswith(b"|") else b
    lines = [l for l in h.split(b"\r\n") if not l.lower().startswith(b"content-length:")]
    lines.append(b"Content-Length: %d" % len(b))
    c.sendall(b"\r\n".join(lines) + b"\r\n\r\n" + b)
    c.close()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
start_server web "$work/origin.out" python3 "$work/origin.py" @PORT@ "$work/www" "$work/origin.log"
# relay_with KEY: sorvel-relay with that RandKey, then the stand-in in front of it.
relay_with() {
  [ -n "${relay_pid:-}" ] && stop "$relay_pid" && stop "$standin_pid"
  start_relay relay "RandKey=$1"$'\r\n'; relay_pid=${pids[-1]}
  start_server standin "$work/standin.out" python3 "$work/standin.py" @PORT@ "$relay"; standin_pid=${pids[-1]}
}
# sorvel_with KEY URL: Sorvel (the one before it ended) with that RandKey and relay URL.
sorvel_with() {
  [ -n "${sorvel_pid:-}" ] && stop "$sorvel_pid"
  start_sorvel "RelayUrl=$2" "RandKey=$1"; sorvel_pid=${pids[-1]}
}

status=0
fail() { echo "FAIL: $*"; status=1; }
# fetch NAME URL: the HTTP status (or the curl failure) of URL through Sorvel; body in $work/NAME.
fetch() {
  local code rc=0
  code=$(curl -sS -x "http://127.0.0.1:$proxy" -o "$work/$1" -w '%{http_code}' --max-time 60 "$2" 2>"$work/$1.err") || rc=$?
  [ "$rc" = 0 ] && echo "$code" || echo "curl-exit-$rc"
}
same() { cmp -s "$work/$1" "$work/www/$2"; }
# count PATTERN N: how many lines of sorvel.log match, once N do (a request's lines reach
# the log after its answer reached the browser) or 10 s have passed.
count() {
  for _ in $(seq 100); do
    [ "$(grep -c -- "$1" "$work/sorvel.log")" -ge "$2" ] && break
    sleep 0.1
  done
  grep -c -- "$1" "$work/sorvel.log" || true
}
other_key="35${default_key#34}"

# 1. One number differs, in Sorvel's key and then in the relay's: the relay refuses the
#    envelope as "key mismatch" and fetches nothing; the browser gets the relay's error.
for side in proxy relay; do
  : > "$work/origin.log"
  if [ $side = relay ]; then
    relay_with "$other_key"; sorvel_with "$default_key" "http://127.0.0.1:$relay/rel"
  else
    relay_with "$default_key"; sorvel_with "$other_key" "http://127.0.0.1:$relay/rel"
  fi
  for page in small large; do
    got=$(fetch mismatch "http://127.0.0.1:$web/$page")
    [ "$got" = 502 ] || fail "$side key differs, $page: status $got, expected 502"
    # "key mismatch" when the head deciphered, else the text of an envelope that does not.
    grep -q "RandKey" "$work/mismatch" || fail "$side key differs: the browser's text: $(head -c 300 "$work/mismatch")"
  done
  [ -s "$work/origin.log" ] && fail "$side key differs: the origin was fetched: $(cat "$work/origin.log")"
  [ "$(count '^RESP 2:' 1)" -ge 1 ] && grep -q "^RESP 1:Err 400" "$work/sorvel.log" || fail "$side key differs: no RESP 1:Err 400 line: $(cat "$work/sorvel.log")"
  check=$(QT_QPA_PLATFORM=offscreen "$work/proxy/sorvel" --check-relays 2>&1) && rc=0 || rc=$?
  [ "$rc" = 1 ] && [ "$(cut -f3 <<<"$check")" = key ] || fail "$side key differs: --check-relays exit $rc: $check"
done
relay_with "$default_key"

# 2. Through the stand-in: unchanged, a byte changed in the answer, the key check taken off.
sorvel_with "$default_key" "http://127.0.0.1:$standin/pass"
[ "$(fetch pass-small "http://127.0.0.1:$web/small")" = 200 ] && same pass-small small || fail "unchanged: small page"
[ "$(fetch pass-large "http://127.0.0.1:$web/large")" = 200 ] && same pass-large large || fail "unchanged: large page"
check=$(QT_QPA_PLATFORM=offscreen "$work/proxy/sorvel" --check-relays 2>&1) && rc=0 || rc=$?
[ "$rc" = 0 ] && [ "$(cut -f3 <<<"$check")" = ok ] || fail "unchanged: --check-relays exit $rc: $check"
[ "$(count '^RESP 2:' 1)" = 1 ] && grep -q "does not check keys" "$work/sorvel.log" && fail "unchanged: a relay that checks keys was logged as one that does not"

sorvel_with "$default_key" "http://127.0.0.1:$standin/flip"
got=$(fetch flip-small "http://127.0.0.1:$web/small")
[ "$got" = 502 ] || fail "byte changed, whole answer: status $got, expected 502"
got=$(fetch flip-large "http://127.0.0.1:$web/large")
# Streamed: the browser never holds a complete-looking answer.
[ "$got" = curl-exit-18 ] || [ "$got" = curl-exit-56 ] || fail "byte changed, streamed answer: $got, expected a broken-off transfer"
[ "$(count ':Err 502 relay answer fails its key check' 2)" = 2 ] || fail "byte changed: the key check lines: $(cat "$work/sorvel.log")"
check=$(QT_QPA_PLATFORM=offscreen "$work/proxy/sorvel" --check-relays 2>&1) && rc=0 || rc=$?
[ "$rc" = 1 ] && [ "$(cut -f3 <<<"$check")" = key ] || fail "byte changed: --check-relays exit $rc: $check"

sorvel_with "$default_key" "http://127.0.0.1:$standin/strip"
[ "$(fetch strip-small "http://127.0.0.1:$web/small")" = 200 ] && same strip-small small || fail "no key check: small page"
[ "$(fetch strip-large "http://127.0.0.1:$web/large")" = 200 ] && same strip-large large || fail "no key check: large page"
[ "$(count '^RESP 2:' 1)" = 1 ] && [ "$(count '^Relay 1 does not check keys$' 1)" = 1 ] || fail "no key check: not told once: $(cat "$work/sorvel.log")"

[ $status = 0 ] && echo "key check: all passed"
exit $status
