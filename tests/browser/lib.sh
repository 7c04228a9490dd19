# Shared by the Chromium tests (sourced): skips without chromium, a work folder removed at
# exit, the PIDs of what the test starts (ended at exit, by PID), free loopback ports, and
# headless Chromium through a proxy on loopback.
chromium=$(command -v chromium || command -v chromium-browser || true)
[ -n "$chromium" ] || { echo "chromium not installed: skipped"; exit 77; }

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; echo "port $1 never opened" >&2; return 1; }

# browse PROXY_PORT URL [BUDGET_MS]: the page's DOM after BUDGET_MS (default 5000) of virtual time.
browse() {
  local sandbox=()
  [ "$(id -u)" = 0 ] && sandbox=(--no-sandbox)
  timeout 60 "$chromium" --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync "${sandbox[@]}" --user-data-dir="$work/profile" \
    --proxy-server="http://127.0.0.1:$1" --proxy-bypass-list="<-loopback>" \
    --virtual-time-budget="${3:-5000}" --dump-dom "$2" 2>"$work/chromium.log" || true
}
