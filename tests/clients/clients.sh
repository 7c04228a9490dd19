#!/usr/bin/env bash
# Real clients through Sorvel on one route: the relay through sorvel-relay, rel.php under
# php-cgi or rel.cgi under lighttpd, or the direct route. curl uploads chunked bodies of 0,
# 5 and 20 MiB (they must reach the origin whole, with their length), asks HEAD (the
# origin's length comes back, no body), sends PUT, PATCH, DELETE and OPTIONS with and without
# a body, TRACE (405), a POST to /x.jpg (direct, with its body), and waits for 100 Continue.
# Usage: clients.sh BUILD_DIR sorvel-relay|php-cgi|perl-cgi|direct   (77: a program is missing)
set -euo pipefail
build=$(cd "$1" && pwd)
kind=$2
src=$(cd "$(dirname "$0")/../.." && pwd)
without_chromium=1
source "$src/tests/browser/lib.sh"
command -v curl >/dev/null || { echo "curl not installed: skipped"; exit 77; }
case $kind in
  php-cgi) command -v php-cgi >/dev/null || { echo "php-cgi not installed: skipped"; exit 77; } ;;
  perl-cgi) command -v perl >/dev/null || { echo "perl not installed: skipped"; exit 77; } ;;
esac
mkdir -p "$work/relay" "$work/proxy" "$work/files"
cp "$build/sorvel" "$work/proxy/"

# The origin: every method; it answers "METHOD PATH LENGTH SHA-256" of the body it read and
# logs how the body came (its Content-Length and Transfer-Encoding lines). HEAD gets a head
# that names a length of 12345.
cat > "$work/origin.py" <<'PY'
import hashlib, http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def handle_any(self):
        te = self.headers.get("Transfer-Encoding")
        cl = self.headers.get("Content-Length")
        body = b""
        if te and "chunked" in te.lower():
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                body += self.rfile.read(size)
                self.rfile.readline()
        elif cl:
            body = self.rfile.read(int(cl))
        line = f"{self.command} {self.path} {len(body)} {hashlib.sha256(body).hexdigest()}"
        with open(sys.argv[2], "a") as log:
            log.write(f"{line} CL={cl} TE={te}\n")
        if self.command == "HEAD":
            self.send_response(200)
            self.send_header("Content-Length", "12345")
            self.end_headers()
            return
        out = line.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    do_GET = do_POST = do_HEAD = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = do_TRACE = handle_any
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
start_server web "$work/origin.out" python3 "$work/origin.py" @PORT@ "$work/origin.log"

case $kind in
  sorvel-relay)
    start_relay relay ""; relayurl="http://127.0.0.1:$relay/rel"; ini=() ;;
  php-cgi|perl-cgi)
    python3 "$src/tests/relay-conformance/deploy.py" serve "$kind" --build "$build" --dir "$work/relay" \
      --key "$default_key" > "$work/relay.url" 2> "$work/relay.log" & pids+=($!)
    wait_log "$work/relay.url" "http://127.0.0.1:" "${pids[-1]}" || { echo "the relay did not start:"; cat "$work/relay.log"; exit 1; }
    relayurl=$(cat "$work/relay.url")
    read -r user password < <(python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import deploy; print(deploy.USER, deploy.PASSWORD)' "$src/tests/relay-conformance")
    stored=$(python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import conformance as c; sys.stdout.buffer.write(c.encrypt(sys.argv[3].encode(), 77, c.parse_key(sys.argv[2]))[1:])' "$src/tests/relay-conformance" "$default_key" "$password")
    ini=(BasicAuth=1 "User=$user" "Password=$stored") ;;
  direct)
    relayurl="http://127.0.0.1:1/rel"; ini=() ;;
  *) echo "unknown kind $kind" >&2; exit 2 ;;
esac
start_sorvel "RelayUrl=$relayurl" "RandKey=$default_key" "${ini[@]}"

# The direct route takes the listed extensions.
ext=""; [ "$kind" = direct ] && ext=".zip"
base="http://127.0.0.1:$web"
status=0
fail() { echo "FAIL ($kind): $*"; status=1; }
through() { curl -sS -x "http://127.0.0.1:$proxy" --max-time 120 "$@"; }
sha() { sha256sum "$1" | cut -d' ' -f1; }

# Chunked uploads arrive whole, with their length and without the chunked framing.
head -c 0 /dev/zero > "$work/files/0"
python3 -c 'import random, sys; sys.stdout.buffer.write(random.Random(5).randbytes(5 << 20))' > "$work/files/5"
python3 -c 'import random, sys; sys.stdout.buffer.write(random.Random(20).randbytes(20 << 20))' > "$work/files/20"
for n in 0 5 20; do
  f="$work/files/$n"
  got=$(through -H "Transfer-Encoding: chunked" -H "Content-Type: application/octet-stream" --data-binary "@$f" "$base/up$n$ext" 2>&1) || true
  want="POST /up$n$ext $(stat -c %s "$f") $(sha "$f")"
  [ "$got" = "$want" ] || fail "chunked $n MiB: the answer is \"${got:0:200}\", expected \"$want\""
  grep -q "^$want CL=$(stat -c %s "$f") TE=None$" "$work/origin.log" \
    || fail "chunked $n MiB: the origin logged $(grep " /up$n$ext " "$work/origin.log" || echo nothing)"
done

# 100 Continue before the body (curl waits for it a second otherwise).
out=$(through -v -H "Expect: 100-continue" --data-binary "@$work/files/5" "$base/expect$ext" 2>&1 >/dev/null) || true
grep -q "< HTTP/1.1 100 Continue" <<<"$out" || fail "no 100 Continue: $(grep '^<' <<<"$out" | head -5)"

# HEAD: the origin's length, no body.
out=$(through -I "$base/page$ext" 2>&1) || fail "curl -I failed: $out"
grep -q "^HTTP/1.[01] 200" <<<"$out" && grep -qi "^Content-Length: 12345" <<<"$out" || fail "curl -I: $out"
grep -q "^HEAD /page$ext 0 " "$work/origin.log" || fail "HEAD did not reach the origin as HEAD"

# The other methods, with and without a body.
for m in PUT PATCH DELETE OPTIONS; do
  got=$(through -X "$m" --data-binary "body of $m" "$base/m$ext" 2>&1) || true
  want="$m /m$ext ${#m} "; want="$m /m$ext $(( ${#m} + 8 )) $(printf 'body of %s' "$m" | sha256sum | cut -d' ' -f1)"
  [ "$got" = "$want" ] || fail "$m with a body: \"${got:0:200}\", expected \"$want\""
  got=$(through -X "$m" "$base/n$ext" 2>&1) || true
  want="$m /n$ext 0 $(printf '' | sha256sum | cut -d' ' -f1)"
  [ "$got" = "$want" ] || fail "$m without a body: \"${got:0:200}\", expected \"$want\""
done

# TRACE: 405 with the methods it serves; nothing fetched.
out=$(through -i -X TRACE "$base/t$ext" 2>&1) || true
grep -q "^HTTP/1.1 405 Method Not Allowed" <<<"$out" && grep -q "^Allow: GET, POST, HEAD, PUT, PATCH, DELETE, OPTIONS" <<<"$out" \
  || fail "TRACE: $out"
grep -q " /t$ext " "$work/origin.log" && fail "TRACE reached the origin"

# A POST to an image name goes direct, as a POST with its body.
got=$(through --data-binary "form=1" "$base/x.jpg" 2>&1) || true
want="POST /x.jpg 6 $(printf 'form=1' | sha256sum | cut -d' ' -f1)"
[ "$got" = "$want" ] || fail "POST /x.jpg: \"${got:0:200}\", expected \"$want\""

# git over smart HTTP: a push of a 3 MB commit (git sends it chunked) to git http-backend
# under lighttpd, then a clone of it, through Sorvel (relay routes; the direct route takes
# only listed extensions).
backend=/usr/lib/git-core/git-http-backend
if [ "$kind" != direct ] && command -v git >/dev/null && [ -x "$backend" ]; then
  mkdir -p "$work/git" "$work/gitwww" "$work/src"
  git init -q --bare -b main "$work/git/repo.git"
  git -C "$work/git/repo.git" config http.receivepack true
  start_lighttpd githost "server.modules = ( \"mod_alias\", \"mod_cgi\", \"mod_setenv\" )
server.document-root = \"$work/gitwww\"
alias.url = ( \"/git\" => \"$backend\" )
cgi.assign = ( \"\" => \"\" )
setenv.add-environment = ( \"GIT_PROJECT_ROOT\" => \"$work/git\", \"GIT_HTTP_EXPORT_ALL\" => \"1\", \"REMOTE_USER\" => \"tester\" )"
  git -C "$work/src" init -q -b main
  python3 -c 'import random, sys; sys.stdout.buffer.write(random.Random(7).randbytes(3 << 20))' > "$work/src/blob.bin"
  git -C "$work/src" add blob.bin
  git -C "$work/src" -c user.name=t -c user.email=t@example.invalid commit -qm "3 MB"
  export GIT_TERMINAL_PROMPT=0
  if ! out=$(git -C "$work/src" -c "http.proxy=http://127.0.0.1:$proxy" push "http://127.0.0.1:$githost/git/repo.git" main 2>&1); then
    fail "git push: $out"
  fi
  [ "$(git -C "$work/git/repo.git" rev-parse main 2>/dev/null)" = "$(git -C "$work/src" rev-parse main)" ] || fail "git push: the commit did not arrive"
  if git -c "http.proxy=http://127.0.0.1:$proxy" clone -q "http://127.0.0.1:$githost/git/repo.git" "$work/clone" 2>"$work/clone.err"; then
    cmp -s "$work/clone/blob.bin" "$work/src/blob.bin" || fail "git clone: the file differs"
  else
    fail "git clone: $(cat "$work/clone.err")"
  fi
  grep -q "^POST [0-9]*:Crypt http://127.0.0.1:$githost/git/repo.git/git-receive-pack" "$work/sorvel.log" || fail "the push did not take the relay"
fi

# The log lines, in the format of GET and POST.
for _ in $(seq 50); do grep -q "Err 405 Unknown method" "$work/sorvel.log" && break; sleep 0.1; done
route=Crypt; [ "$kind" = direct ] && route=Bypass
for m in PUT PATCH DELETE OPTIONS HEAD; do
  grep -q "^$m [0-9]*:$route http://127.0.0.1:$web/" "$work/sorvel.log" || fail "no \"$m n:$route\" line"
done
grep -q "^TRACE [0-9]*:Err 405 Unknown method$" "$work/sorvel.log" || fail "no TRACE line"
grep -q "does not check keys\|does not speak" "$work/sorvel.log" && fail "a relay was told as old: $(grep 'does not' "$work/sorvel.log")"

# A normal start says nothing about Qt's runtime folder.
grep -q "XDG_RUNTIME_DIR" "$work/sorvel.log" && fail "the start warned: $(grep XDG_RUNTIME_DIR "$work/sorvel.log")"

[ $status = 0 ] && echo "clients ($kind): all passed"
exit $status
