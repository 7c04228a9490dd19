# Shared by the Chromium tests and the client tests (sourced): skips without chromium, a work folder removed at
# exit, the PIDs of what the test starts (ended at exit, by PID), free loopback ports, the
# servers the tests start, and headless Chromium through a proxy on loopback.
chromium=$(command -v chromium || command -v chromium-browser || true)
# Scripts that drive other clients than Chromium set without_chromium=1 before sourcing.
[ -n "$chromium" ] || [ -n "${without_chromium:-}" ] || { echo "chromium not installed: skipped"; exit 77; }

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# wait_listening PID PORT: until process PID listens on 127.0.0.1:PORT (true), PID ends, or
# 60 s pass (false). A connect alone could reach whoever else took the port meanwhile.
wait_listening() {
  for _ in $(seq 600); do
    ss -Hltnp "sport = :$2" 2>/dev/null | grep -q "127.0.0.1:$2 .*pid=$1," && return 0
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
# wait_log FILE TEXT PID [FAILED]: until FILE holds TEXT (true), or PID ends, FILE holds
# FAILED or 60 s pass (false).
wait_log() {
  for _ in $(seq 600); do
    grep -qF "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || break
    [ -n "${4:-}" ] && grep -qF "$4" "$1" 2>/dev/null && break
    sleep 0.1
  done
  grep -qF "$2" "$1" 2>/dev/null
}
# stop PID: ends a process this test started and reaps it.
stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

# start_server NAME LOG COMMAND ...: COMMAND (its arguments' @PORT@ replaced by a free port)
# in the background until it listens there; tried again on another port when a parallel test
# took that one first. The port goes to the variable NAME.
start_server() {
  local name=$1 log=$2 port pid; shift 2
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    "${@//@PORT@/$port}" >"$log" 2>&1 & pid=$!
    if wait_listening "$pid" "$port"; then pids+=($pid); printf -v "$name" '%s' "$port"; return 0; fi
    stop "$pid"
  done
  echo "$name did not start:" >&2; cat "$log" >&2
  return 1
}

# The relay's default key, which Sorvel shares with it (a first run writes it too).
default_key='34,82,81,98,41,97,31,68,80,34,6,23,38,52,81,86,68,55,93,43,52,65,93,46,95,69,8,54,55,37,13,14,23,55,62,48,59,23,75,46,23,3,86,1,78,36,16,18,39,4,66,5,70,74,42,11,27,41,60,85,32,92,65,99,47,66,98,26,33,19,64,10,96,48,87,11,95,51,63,89,72,71,77,50,57,89,49,62,90,62,75,52,91,89,32,72,34,41,87,72,41,18,39,81,87,10,37,82,23,27,79,97,67,72,38,51,11,73,76,23,7,91,83,20,20,55,96,32'

# image_png DIR: a 2x3 PNG, DIR/pic.png.
image_png() { base64 -d > "$1/pic.png" <<<'iVBORw0KGgoAAAANSUhEUgAAAAIAAAADCAIAAAA2iEnWAAAAEElEQVR4nGP4z8AARAwoFABE0AX7pM/egAAAAABJRU5ErkJggg=='; }

# image_page DIR: pic.png and a page (page.html) that reports the image's size once it arrived.
image_page() {
  image_png "$1"
  cat > "$1/page.html" <<'HTML'
<html><body><p id="t">relayed page</p>
<script>
var i = new Image();
i.onload = function () { document.getElementById('t').textContent += ' image ' + i.naturalWidth + 'x' + i.naturalHeight; };
i.onerror = function () { document.getElementById('t').textContent += ' image failed'; };
i.src = '/pic.png';
</script></body></html>
HTML
}

# start_lighttpd NAME SETTINGS: lighttpd on a free port, tried again on another when a
# parallel test took the port first; the port goes to the variable NAME.
start_lighttpd() {
  local name=$1 settings=$2 port pid
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    printf 'server.bind = "127.0.0.1"\nserver.port = %s\nserver.errorlog = "%s"\n%s\n' \
      "$port" "$work/$name.log" "$settings" > "$work/$name.conf"
    /usr/sbin/lighttpd -D -f "$work/$name.conf" >"$work/$name.out" 2>&1 & pid=$!
    if wait_listening "$pid" "$port"; then pids+=($pid); printf -v "$name" '%s' "$port"; return 0; fi
    stop "$pid"
  done
  echo "lighttpd ($name) did not start:" >&2; cat "$work/$name.out" "$work/$name.log" >&2
  return 1
}

# reported_port FILE PATTERN: the port that our program, started on port 0, names in its
# output FILE right after PATTERN (a grep -E expression).
reported_port() { grep -oE "$2[0-9]+" "$1" | head -n 1 | grep -oE '[0-9]+$'; }

# start_relay NAME INI_LINES [ARGS ...]: sorvel-relay standalone on a 127.0.0.1 port of the
# system's choosing from $work/relay, loopback targets allowed, INI_LINES (CR LF ended) added
# to its settings; the port it names goes into the variable NAME.
start_relay() {
  local name=$1 ini=$2 pid; shift 2
  cp "$build/sorvel-relay" "$work/relay/"
  printf 'AllowPrivateTargets=1\r\n%s' "$ini" > "$work/relay/sorvel-relay.ini"
  # Emptied here, not only by the background job's redirection, which may come after the
  # wait below has read a port from the log of a relay started before.
  : > "$work/relay.log"
  "$work/relay/sorvel-relay" --listen 127.0.0.1:0 "$@" > "$work/relay.log" 2>&1 & pid=$!
  if wait_log "$work/relay.log" "listening on 127.0.0.1 port " "$pid"; then
    pids+=($pid); printf -v "$name" '%s' "$(reported_port "$work/relay.log" 'listening on 127\.0\.0\.1 port ')"
    return 0
  fi
  stop "$pid"
  echo "sorvel-relay did not start:" >&2; cat "$work/relay.log" >&2
  return 1
}

# start_sorvel [LINE ...]: the Sorvel in $work/proxy, offscreen, with a sorvel.ini of Port=0
# (a port of the system's choosing) and the LINEs, its log lines in $work/sorvel.log, until
# its service runs. The port it names goes to the variable proxy.
start_sorvel() {
  local pid
  { printf 'Port=0\r\n'; printf '%s\r\n' "$@"; } > "$work/proxy/sorvel.ini"
  : > "$work/sorvel.log"   # as in start_relay: never the port of a Sorvel started before
  QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="sorvel.log.info=true" QT_MESSAGE_PATTERN="%{message}" \
    "$work/proxy/sorvel" > "$work/sorvel.log" 2>&1 & pid=$!
  if wait_log "$work/sorvel.log" "Start service(Port=0, BoundPort=" "$pid" "Cannot listen"; then
    pids+=($pid); proxy=$(reported_port "$work/sorvel.log" 'Start service\(Port=0, BoundPort='); return 0
  fi
  stop "$pid"
  echo "sorvel did not start its service:" >&2; cat "$work/sorvel.log" >&2
  return 1
}

# browse PROXY_PORT URL [BUDGET_MS] [TIMEOUT_S]: the page's DOM after BUDGET_MS (default
# 5000) of virtual time; Chromium is ended after TIMEOUT_S (default 60) seconds.
browse() {
  local sandbox=()
  [ "$(id -u)" = 0 ] && sandbox=(--no-sandbox)
  timeout "${4:-60}" "$chromium" --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync "${sandbox[@]}" --user-data-dir="$work/profile" \
    --proxy-server="http://127.0.0.1:$1" --proxy-bypass-list="<-loopback>" \
    --virtual-time-budget="${3:-5000}" --dump-dom "$2" 2>"$work/chromium.log" || true
}
