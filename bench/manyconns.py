#!/usr/bin/env python3
"""Opens COUNT connections to a proxy at once, sends one HTTP/1.0 request on each and reads
every answer to its end. Prints one line:

    answered=N refused=N reset=N incomplete=N timeout=N seconds=S

answered: a "200" status line and a body of the declared length (or up to the close when no
length was declared); refused: the connect failed; reset: the connection was reset or closed
before any answer; incomplete: an answer other than 200, or one cut short; timeout: no end
within the time limit. Loopback only; the whole run is bounded by the time limit.

Usage: manyconns.py PROXY_PORT URL [COUNT] [TIME_LIMIT_SECONDS]
"""

import errno
import resource
import selectors
import socket
import sys
import time


def main() -> int:
    port = int(sys.argv[1])
    url = sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    limit = float(sys.argv[4]) if len(sys.argv) > 4 else 60.0

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = count + 64
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(want, soft), hard), hard))

    host = url.split("/")[2]
    request = f"GET {url} HTTP/1.0\r\nHost: {host}\r\nAccept: */*\r\n\r\n".encode()
    sel = selectors.DefaultSelector()
    state = {}
    counts = {"answered": 0, "refused": 0, "reset": 0, "incomplete": 0, "timeout": 0}
    start = time.monotonic()

    # Every connect is started before any request is sent: the proxy sees them all at once.
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        rc = s.connect_ex(("127.0.0.1", port))
        if rc not in (0, errno.EINPROGRESS):
            counts["refused"] += 1
            s.close()
            continue
        state[s] = {"sent": 0, "data": bytearray(), "connected": False}
        sel.register(s, selectors.EVENT_WRITE)

    def close(s, outcome):
        counts[outcome] += 1
        sel.unregister(s)
        s.close()
        del state[s]

    def judge(data: bytes) -> str:
        end = data.find(b"\r\n\r\n")
        if end < 0:
            return "reset" if not data else "incomplete"
        head = data[:end].decode("latin-1").split("\r\n")
        parts = head[0].split(" ")
        if len(parts) < 2 or not parts[0].startswith("HTTP/") or parts[1] != "200":
            return "incomplete"
        body = len(data) - end - 4
        for line in head[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                return "answered" if int(value.strip()) == body else "incomplete"
        return "answered"

    while state and time.monotonic() - start < limit:
        for key, events in sel.select(timeout=0.5):
            s = key.fileobj
            st = state.get(s)
            if st is None:
                continue
            if not st["connected"]:
                err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err != 0:
                    close(s, "refused" if err == errno.ECONNREFUSED else "reset")
                    continue
                st["connected"] = True
            if events & selectors.EVENT_WRITE:
                try:
                    st["sent"] += s.send(request[st["sent"]:])
                except OSError:
                    close(s, "reset")
                    continue
                if st["sent"] >= len(request):
                    sel.modify(s, selectors.EVENT_READ)
                continue
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                close(s, "reset")
                continue
            except OSError:
                close(s, "reset")
                continue
            if chunk:
                st["data"] += chunk
            else:
                close(s, judge(bytes(st["data"])))

    for s in list(state):
        close(s, "timeout")
    seconds = time.monotonic() - start
    print(" ".join(f"{k}={v}" for k, v in counts.items()) + f" seconds={seconds:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
