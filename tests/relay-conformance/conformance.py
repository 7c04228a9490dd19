#!/usr/bin/env python3
"""Black-box checks of a Sorvel relay: takes the relay's URL, its RandKey and credentials,
starts origins of its own on loopback and checks what the relay sends them and what it
answers. Ends with the line "N passed, N failed, N skipped"; exit status 1 on a failure.

Usage: conformance.py --url URL [--key TEXT] [--user U --password P] [--private yes|no]
                      [--skip PART,...] [--settings-url URL] [--version V] [--big] [--remote]
                      [--tls-cert F --tls-key F --untrusted-cert F --untrusted-key F]
Parts: core, binary, stream, streaming, probe, fence, heads, https, key, methods. Every origin listens on 127.0.0.1;
rows whose targets lie outside loopback run only in a network namespace with loopback alone
(where nothing can leave the machine).
"""
import argparse
import base64
import contextlib
import hashlib
import hmac
import os
import random
import re
import socket
import ssl
import sys
import threading
import time
import urllib.parse

HOLD = 1048576
DEFAULT_KEY = ("34,82,81,98,41,97,31,68,80,34,6,23,38,52,81,86,68,55,93,43,52,65,93,46,95,69,8,54,55,37,13,14,23,"
               "55,62,48,59,23,75,46,23,3,86,1,78,36,16,18,39,4,66,5,70,74,42,11,27,41,60,85,32,92,65,99,47,66,98,26,"
               "33,19,64,10,96,48,87,11,95,51,63,89,72,71,77,50,57,89,49,62,90,62,75,52,91,89,32,72,34,41,87,72,41,"
               "18,39,81,87,10,37,82,23,27,79,97,67,72,38,51,11,73,76,23,7,91,83,20,20,55,96,32")
PARTS = ["core", "binary", "stream", "streaming", "probe", "fence", "heads", "https", "key", "methods"]


# --- the key check: HMAC-SHA-256 keyed by SHA-256 of the label and the 128 key bytes --------

CHECK_LABEL = b"sorvel-keycheck-v1"


def key_check(table, message):
    key = hashlib.sha256(CHECK_LABEL + table).digest()
    return hmac.new(key, message, hashlib.sha256).hexdigest().encode()


def envelope_head(e):
    """The envelope up to its body: all of a bodyless one, else up to the "|" at a line start."""
    first = e.find(b"|")
    url_end = e.find(b"|", first + 1) if first >= 0 else -1
    if url_end < 0:
        return e
    pos = url_end + 1
    while pos < len(e):
        if e[pos:pos + 1] == b"|":
            return e[:pos + 1]
        eol = e.find(b"\r\n", pos)
        if eol < 0:
            return e
        pos = eol + 2
    return e


# --- the relay cipher, as the tests need it (checked against the vector file first) -------

def parse_key(text):
    fields = text.split(",")
    if len(fields) != 128:
        return None
    out = bytearray()
    for f in fields:
        m = re.fullmatch(r" *([+-]?)(?:(\$|0[xX]|[xX])([0-9a-fA-F]+)|([0-9]+))", f)
        if not m:
            return None
        v = int(m.group(3), 16) if m.group(2) else int(m.group(4))
        if m.group(2):
            if v > 0xFFFFFFFF:
                return None
            if v > 0x7FFFFFFF:
                v -= 1 << 32
        if m.group(1) == "-":
            v = -v
        if not -2**31 <= v < 2**31:
            return None
        out.append(v & 255)
    return bytes(out)


SHIFT = bytes((i + 47) & 255 for i in range(256))
UNSHIFT = bytes((i - 47) & 255 for i in range(256))
ESC = {v: b"~" + bytes([65 + (v >> 4), 122 - (v & 15)]) for v in range(256)}
UNESC = {e[1:]: v for v, e in ESC.items()}
CONTROLS = bytes(range(32))


def xor(data, table, pos):
    n = len(data)
    stream = (table * ((pos + n) // 128 + 2))[pos:pos + n]
    return (int.from_bytes(data, "little") ^ int.from_bytes(stream, "little")).to_bytes(n, "little")


def encrypt(plain, start, table):
    if start < 32 or start > 127:
        start = 32
    x = xor(plain, table, start).translate(SHIFT).replace(b"~", ESC[126])
    for v in list(range(32)) + [124]:
        x = x.replace(bytes([v]), ESC[v])
    return bytes([start]) + x


def decrypt(text, pos, table):
    if re.search(rb"~(?![A-P][k-z])", text):
        out = bytearray()
        i, n = 0, len(text)
        while i < n:
            c = text[i]
            if c <= 31:
                i += 1
                continue
            if c == 126 and i + 2 < n:
                c = 16 * ((text[i + 1] - 65) % 16) + ((122 - text[i + 2]) % 16)
                i += 2
            out.append(((c - 47) & 255) ^ table[pos])
            pos = (pos + 1) & 127
            i += 1
        return bytes(out)
    parts = text.translate(None, CONTROLS).split(b"~")
    raw = parts[0] + b"".join(bytes([UNESC[p[:2]]]) + p[2:] for p in parts[1:])
    return xor(raw.translate(UNSHIFT), table, pos)


def start_char(plain):
    l = min(len(plain), HOLD)
    if l < 2:
        return 32
    c = plain[l // 2 - 1]
    return 32 if c == 124 or c < 32 or c > 127 else c


def check_vectors(path):
    """Faults of this suite's own cipher against the shared vector file."""
    keys, faults = {}, []
    h = lambda f: b"" if f == "-" else bytes.fromhex(f)
    for line in open(path, encoding="ascii"):
        w = line.rstrip("\n").split(" ")
        if not line.strip() or line.startswith("#"):
            continue
        if w[0] == "key":
            keys[w[1]] = w[2]
        elif w[0] == "keyhex":
            keys[w[1]] = h(w[2]).decode()
        elif w[0] == "table" and parse_key(keys[w[1]]) != h(w[2]):
            faults.append(line[:60])
        elif w[0] == "badkey" and parse_key(h(w[1]).decode()) is not None:
            faults.append(line[:60])
        elif w[0] == "encrypt" and encrypt(h(w[3]), int(w[2]), parse_key(keys[w[1]])) != h(w[4]):
            faults.append(line[:60])
        elif w[0] == "decrypt" and decrypt(h(w[3]), int(w[2]), parse_key(keys[w[1]])) != h(w[4]):
            faults.append(line[:60])
    return faults


# --- origins -----------------------------------------------------------------------------

class Origin:
    """A loopback HTTP origin that records each request and answers with what `reply`
    (a function of the request) writes on the raw socket."""

    def __init__(self, reply, tls=None):
        self.reply = reply
        self.requests = []
        self.on_progress = None  # called with the body bytes read so far
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.tls = tls
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn):
        try:
            conn.settimeout(20)
            if self.tls:
                conn = self.tls.wrap_socket(conn, server_side=True)
            f = conn.makefile("rb")
            head = b""
            while not head.endswith(b"\r\n\r\n"):
                line = f.readline(1 << 20)
                if not line:
                    return
                head += line
            lines = head[:-4].split(b"\r\n")
            headers = lines[1:]
            body = b""
            length = [h.split(b":", 1)[1].strip() for h in headers if h.lower().startswith(b"content-length:")]
            if any(h.lower().startswith(b"transfer-encoding:") for h in headers):
                while True:
                    size = int(f.readline().split(b";")[0], 16)
                    if size == 0:
                        while f.readline() not in (b"\r\n", b""):
                            pass
                        break
                    body += f.read(size)
                    f.readline()
            elif length:
                self.progress = 0
                while len(body) < int(length[0]):
                    piece = f.read(min(int(length[0]) - len(body), 1 << 18))
                    if not piece:
                        break
                    body += piece
                    self.progress = len(body)
                    if self.on_progress:
                        self.on_progress(len(body))
            req = {"line": lines[0], "headers": headers, "body": body}
            self.requests.append(req)
            self.reply(conn, req)
        except (OSError, ValueError, ssl.SSLError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def close(self):
        self.sock.close()


def answer(status=b"HTTP/1.1 200 OK", headers=(), body=b"", length=True):
    def reply(conn, req):
        hs = list(headers) + ([b"Content-Length: %d" % len(body)] if length else [])
        conn.sendall(status + b"\r\n" + b"".join(h + b"\r\n" for h in hs) + b"\r\n" + body)
    return reply


# --- the relay client --------------------------------------------------------------------

class Relay:
    def __init__(self, url, key, user, password, cafile=""):
        u = urllib.parse.urlsplit(url)
        self.url, self.host, self.port = url, u.hostname, u.port or (443 if u.scheme == "https" else 80)
        self.path = (u.path or "/") + ("?" + u.query if u.query else "")
        self.tls = u.scheme == "https"
        self.table = parse_key(key)
        self.tls_context = ssl.create_default_context(cafile=cafile or None)
        self.auth = base64.b64encode(f"{user}:{password}".encode()).decode() if user else None

    def post(self, body, timeout=60, path=None, method="POST", on_data=None, gate=None, extra=""):
        """The relay web server's answer: (status code, header lines, body). `on_data` is
        called with the bytes received so far each time more arrive; with gate=(offset,
        event, record) the body past `offset` is sent only once `event` is set (or after
        20 s); `record` gets whether the event came in time."""
        s = socket.create_connection((self.host, self.port), timeout=timeout)
        if self.tls:
            s = self.tls_context.wrap_socket(s, server_hostname=self.host)
        head = f"{method} {path or self.path} HTTP/1.0\r\nHost: {self.host}:{self.port}\r\n"
        head += "Content-Type: application/x-www-form-urlencoded\r\n"
        if self.auth:
            head += f"Authorization: Basic {self.auth}\r\n"
        if method == "POST":
            head += f"Content-Length: {len(body)}\r\n"
        head += extra
        s.sendall(head.encode() + b"\r\n")
        def send():
            if gate:
                self._send(s, body[:gate[0]])
                gate[2].append(gate[1].wait(20))
                self._send(s, body[gate[0]:])
            else:
                self._send(s, body)
        if self.tls:
            send()  # a TLS socket cannot send and receive from two threads
        else:
            # Send the body while reading, so a relay that answers early never blocks us.
            threading.Thread(target=send, daemon=True).start()
        # The answer ends with its Content-Length, or else with the connection.
        data, length = bytearray(), None
        while length is None or len(data) < length:
            piece = s.recv(1 << 20)
            if not piece:
                break
            data += piece
            if on_data:
                on_data(data)
            end = data.find(b"\r\n\r\n")
            if length is None and end >= 0:
                head_lines = bytes(data[:end]).split(b"\r\n")[1:]
                found = header(head_lines, b"Content-Length")
                length = end + 4 + int(found[0]) if found else float("inf")
                chunked = b"chunked" in [v.lower() for v in header(head_lines, b"Transfer-Encoding")]
            # A chunked answer ends with its last chunk (a server may keep the connection);
            # cipher text never holds CR LF, so this can only be the framing.
            if length == float("inf") and chunked and data.endswith(b"\r\n0\r\n\r\n"):
                break
        s.close()
        head, _, rest = bytes(data).partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        if [v for v in header(lines[1:], b"Transfer-Encoding") if v.lower() == b"chunked"]:
            # workerd streams a body of unknown length chunked, even to an HTTP/1.0 request;
            # a body cut short in the middle of a chunk keeps what arrived.
            rest = dechunk(rest, partial=True)
        return int(lines[0].split()[1]), lines[1:], rest

    @staticmethod
    def _send(s, body):
        try:
            for i in range(0, len(body), 1 << 18):
                s.sendall(body[i:i + (1 << 18)])
        except OSError:
            pass

    def check_line(self, envelope, check=True):
        """The X-Sorvel-Check line Sorvel sends with `envelope` (check=True), another value
        (bytes), or none (None)."""
        if check is None:
            return ""
        value = key_check(self.table, envelope_head(envelope)) if check is True else check
        return "X-Sorvel-Check: " + value.decode() + "\r\n"

    def exchange(self, envelope, timeout=60, on_data=None, gate=None, check=True):
        """Sends an envelope with its key check (see check_line); returns (plain answer,
        whether the closing "|" came, start ok). A key check after the closing "|" that is
        not the plain answer's fails the row; `last_trailer` keeps what came after the "|".
        gate=(fraction, event, record): the last part of the enciphered body waits for
        `event`, and `record` gets whether it came in time."""
        mid = len(envelope) // 2 - 1
        cipher = encrypt(envelope, envelope[max(mid, 0)] if envelope else 32, self.table)
        status, _, body = self.post(cipher, timeout, on_data=on_data,
                                    gate=(int(len(cipher) * gate[0]), gate[1], gate[2]) if gate else None,
                                    extra=self.check_line(envelope, check))
        if status != 200 or not body.startswith(b"|") or len(body) < 2:
            raise Failure(f"no enciphered answer: status {status}, body {body[:200]!r}")
        end = body.find(b"|", 2)
        closed = end >= 0
        cipher = body[2:end] if closed else body[2:]
        plain = decrypt(cipher, body[1], self.table)
        self.last_trailer = body[end + 1:] if closed else None
        if self.last_trailer and self.last_trailer.lstrip().lower().startswith(b"sorvel-check:"):
            expect(self.last_trailer == b"sorvel-check:" + key_check(self.table, plain) + b"\r\n",
                   f"the answer's key check {self.last_trailer[:100]!r} is not the plain answer's")
        return plain, closed, body[1] == start_char(plain)


class Failure(Exception):
    pass


# Differences of one relay from the contract that its platform imposes and that are accepted,
# row by row, from a file of lines "PART/ROW DIFFERENCE reason" (--differences). A row
# whose line names a difference checks, where the relay differs, what the difference leaves
# to check (a header line's name without its case, say); everything else in the row is
# checked as for every relay.
DIFFERENCES = {
    "request-header-order": "the origin gets the header lines in another order (compared as sorted lists, values "
                            "without trailing blanks)",
    "answer-header-case": "the answer's header names arrive in lower case, sorted by name, same-name lines other "
                          "than Set-Cookie joined with \", \" (compared so)",
    "status-version": "the status line says HTTP/1.1 whatever version the origin answered with",
    "chunk-extensions": "a chunked origin answer with chunk extensions cannot be read: a 502 of the relay's own "
                        "instead of the page",
    "interim-answers": "an interim 1xx answer ends the origin's answer for the platform: a 502 of the relay's own "
                       "instead of the final answer",
    "lone-cr-split": "the platform takes a lone CR in the origin's head for a line end, as a browser does, before "
                     "the relay sees the head: the head comes re-framed with CR LF instead of refused",
}
ACCEPTED = {}  # row name -> {difference: reason}


def load_differences(path):
    for raw in open(path, encoding="utf-8"):
        w = raw.split("#")[0].split(None, 2)
        if not w:
            continue
        if len(w) < 3 or w[1] not in DIFFERENCES:
            raise SystemExit(f"{path}: a line is \"PART/ROW DIFFERENCE reason\", DIFFERENCE one of "
                             f"{', '.join(DIFFERENCES)}: {raw.strip()!r}")
        ACCEPTED.setdefault(w[0], {})[w[1]] = w[2].strip()


def normalized_lines(lines):
    """Header lines sorted by name (case aside, same names kept in their order), values
    without trailing blanks."""
    out = [l.split(b":", 1)[0] + b":" + l.split(b":", 1)[1].rstrip() if b":" in l else l for l in lines]
    return sorted(out, key=lambda l: l.split(b":", 1)[0].lower())


def joined_lines(lines):
    """Header lines as the platform gives them: lower-case names, sorted, same names joined."""
    names, values = [], {}
    for l in lines:
        name, _, value = l.partition(b":")
        name, value = name.lower(), value.strip()
        if name == b"set-cookie":
            names.append((name, value))
            continue
        if name not in values:
            values[name] = []
            names.append((name, None))
        values[name].append(value)
    return normalized_lines([n + b": " + (v if v is not None else b", ".join(values[n])) for n, v in names])


def expect(cond, what):
    if not cond:
        raise Failure(what)


def split_answer(plain):
    head, sep, body = plain.partition(b"\r\n\r\n")
    expect(sep, f"the plain answer has no end of head: {plain[:200]!r}")
    lines = head.split(b"\r\n")
    return lines[0], lines[1:], body


def header(lines, name):
    return [l.split(b":", 1)[1].strip() for l in lines if l.lower().startswith(name.lower() + b":")]


def dechunk(body, partial=False):
    out, i = bytearray(), 0
    while True:
        j = body.find(b"\r\n", i)
        if partial and j < 0:
            return bytes(out)
        size = int(body[i:j].split(b";")[0], 16)
        i = j + 2
        if size == 0:
            expect(body[i:] == b"\r\n" or (partial and body[i:] == b""), "bytes after the last chunk")
            return bytes(out)
        out += body[i:i + size]
        if partial and len(body) < i + size + 2:
            return bytes(out)
        expect(body[i + size:i + size + 2] == b"\r\n", "a chunk without its CR LF")
        i += size + 2


# --- the cases ---------------------------------------------------------------------------

CASES = []


REMOTE = set()


def case(part, private=None, isolated=False, remote=False):
    """private: True needs loopback targets allowed, False needs them refused; isolated:
    the row names addresses outside loopback and runs only where nothing can leave;
    remote: the row needs no origin of ours, so it also runs against a deployed relay."""
    def register(fn):
        CASES.append((part, private, isolated, fn))
        if remote:
            REMOTE.add(fn)
        return fn
    return register


BROWSER_LINES = [b"User-Agent: Conformance/1.0", b"Accept: text/html,*/*;q=0.8", b"Cookie: a=1; b=|x|",
                 b"X-Pipe: left|right", b"Authorization: Basic dXNlcjpwYXNz", b"Proxy-Connection: keep-alive",
                 b"Proxy-Authorization: Basic eA==", b"Connection: X-Drop-Me", b"X-Drop-Me: 1", b"Keep-Alive: 300",
                 b"TE: trailers", b"Upgrade: h2c", b"Transfer-Encoding: gzip", b"Host: elsewhere.example",
                 b"Content-Length: 999", b"Expect: 100-continue", b"Not a header line", b"Accept-Language : ja",
                 b"X-Empty:", b"x-lower-case: Value  With  Blanks", b"Referer: http://a.example/?q=%7C"]
KEPT_LINES = [b"User-Agent: Conformance/1.0", b"Accept: text/html,*/*;q=0.8", b"Cookie: a=1; b=|x|",
              b"X-Pipe: left|right", b"Authorization: Basic dXNlcjpwYXNz", b"X-Empty:",
              b"x-lower-case: Value  With  Blanks", b"Referer: http://a.example/?q=%7C"]
ORIGIN_LINES = [b"Content-Type: text/html; charset=utf-8", b"Connection: close, X-Hop", b"X-Hop: gone",
                b"Keep-Alive: timeout=5", b"Proxy-Authenticate: Basic", b"Upgrade: h2c", b"Trailer: X-T",
                b"Set-Cookie: s=1|2; Path=/", b"X-Pipe: |a|b|", b"Cache-Control: no-store"]
ORIGIN_KEPT = [b"Content-Type: text/html; charset=utf-8", b"Set-Cookie: s=1|2; Path=/", b"X-Pipe: |a|b|",
               b"Cache-Control: no-store"]
PAGE = b"<html>a|b\r\n|c\r\n\r\n|d|</html>\r\n"


def envelope(method, url, lines, body=b""):
    e = method + b"|" + url + b"|" + b"".join(l + b"\r\n" for l in lines)
    return e + b"|" + body if method == b"POST" else e


def received_lines(req):
    """The origin's header lines without those the fetch writes itself."""
    own = (b"host:", b"content-length:", b"transfer-encoding:", b"connection:")
    return [h for h in req["headers"] if not h.lower().startswith(own)]


def check_answer(ctx, plain, closed, start_ok, status, lines, body):
    expect(closed, "the answer has no closing \"|\"")
    expect(start_ok, "the key start character is not the plain answer's middle byte")
    st, hs, b = split_answer(plain)
    if ctx.accepts("status-version") and st != status:
        status = b"HTTP/1.1" + status[len(b"HTTP/1.0"):]
    expect(st == status, f"status line {st!r}, expected {status!r}")
    others = [h for h in hs if not h.lower().startswith(b"content-length:")]
    if others != lines and ctx.accepts("answer-header-case"):
        others, lines = normalized_lines(others), joined_lines(lines)
    expect(others == lines, f"answer header lines {hs!r}, expected {lines!r} and Content-Length")
    expect(header(hs, b"Content-Length") == [str(len(body)).encode()],
           f"Content-Length {header(hs, b'Content-Length')!r}, the body has {len(b)} bytes")
    expect(b == body, f"answer body differs: {len(b)} bytes, expected {len(body)}")


@case("core", private=True)
def get_round_trip(ctx):
    o = ctx.origin(answer(b"HTTP/1.1 200 OK", ORIGIN_LINES, PAGE))
    target = b"/path/a%7Cb/page.html?q=1%7CCookie:x&r=%20"
    plain, closed, start_ok = ctx.relay.exchange(envelope(b"GET", o.url(target), BROWSER_LINES))
    expect(len(o.requests) == 1, f"the origin got {len(o.requests)} requests")
    req = o.requests[0]
    expect(req["line"] == b"GET " + target + b" HTTP/1.1", f"request line {req['line']!r}")
    got, want = received_lines(req), KEPT_LINES
    if got != want and ctx.accepts("request-header-order"):
        got, want = normalized_lines(got), normalized_lines(want)
    expect(got == want, f"the origin got {received_lines(req)!r}, expected {KEPT_LINES!r}")
    expect(header(req["headers"], b"Host") == [b"127.0.0.1:%d" % o.port], "Host line")
    check_answer(ctx, plain, closed, start_ok, b"HTTP/1.1 200 OK", ORIGIN_KEPT, PAGE)


@case("core", private=True)
def post_round_trip(ctx):
    o = ctx.origin(answer(b"HTTP/1.1 201 Created", [b"Content-Type: text/plain"], b"made|\r\n"))
    body = b"a=1|2&b=\r\n|line start\r\n\r\n|" + bytes(range(1, 256))
    lines = [b"Content-Type: application/x-www-form-urlencoded", b"X-Pipe: |", b"Content-Length: %d" % len(body)]
    plain, closed, start_ok = ctx.relay.exchange(envelope(b"POST", o.url(b"/form?x=%7C"), lines, body))
    req = o.requests[0]
    expect(req["line"] == b"POST /form?x=%7C HTTP/1.1", f"request line {req['line']!r}")
    expect(req["body"] == body, f"the origin got a body of {len(req['body'])} bytes, expected {len(body)}")
    expect(header(req["headers"], b"Content-Length") == [str(len(body)).encode()], "Content-Length to the origin")
    got, want = received_lines(req), lines[:2]
    if got != want and ctx.accepts("request-header-order"):
        got, want = normalized_lines(got), normalized_lines(want)
    expect(got == want, f"the origin got {received_lines(req)!r}")
    check_answer(ctx, plain, closed, start_ok, b"HTTP/1.1 201 Created", [b"Content-Type: text/plain"], b"made|\r\n")


@case("core", private=True)
def post_without_header_lines_or_body(ctx):
    o = ctx.origin(answer(body=b"ok"))
    plain, closed, start_ok = ctx.relay.exchange(b"POST|" + o.url(b"/") + b"||")
    expect(o.requests and o.requests[0]["body"] == b"", "the origin got a body")
    expect(not [h for h in received_lines(o.requests[0]) if not h.lower().startswith(b"content-type")],
           f"the origin got lines {received_lines(o.requests[0])!r}")
    check_answer(ctx, plain, closed, start_ok, b"HTTP/1.1 200 OK", [], b"ok")


@case("core", private=True)
def real_length_for_a_close_delimited_answer(ctx):
    o = ctx.origin(answer(b"HTTP/1.0 200 OK", [b"Content-Type: text/plain"], b"x" * 5000 + b"|", length=False))
    plain, closed, start_ok = ctx.relay.exchange(envelope(b"GET", o.url(b"/"), []))
    check_answer(ctx, plain, closed, start_ok, b"HTTP/1.0 200 OK", [b"Content-Type: text/plain"], b"x" * 5000 + b"|")


@case("core", private=True)
def chunked_origin_answer_gets_its_real_length(ctx):
    def reply(conn, req):
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\n\r\n")
    o = ctx.origin(reply)
    plain, closed, start_ok = ctx.relay.exchange(envelope(b"GET", o.url(b"/"), []))
    if plain.startswith(b"HTTP/1.1 502 ") and ctx.accepts("chunk-extensions"):
        expect(closed and start_ok and split_answer(plain)[2].strip(), f"answer {plain[:300]!r}")
        return
    check_answer(ctx, plain, closed, start_ok, b"HTTP/1.1 200 OK", [], b"hello, world")


@case("core", private=True)
def no_length_for_204_and_304(ctx):
    for status in (b"HTTP/1.1 204 No Content", b"HTTP/1.1 304 Not Modified"):
        o = ctx.origin(answer(status, [b"ETag: \"x\""], length=False))
        plain, closed, _ = ctx.relay.exchange(envelope(b"GET", o.url(b"/"), []))
        want = status + b"\r\nETag: \"x\"\r\n\r\n"
        if plain != want and ctx.accepts("answer-header-case"):
            want = want.replace(b"ETag", b"etag")
        expect(closed and plain == want, f"{status!r}: answer {plain!r}")


@case("core", private=True)
def start_character_is_the_middle_byte_or_a_blank(ctx):
    for fill, start in ((b"|", 32), (b"\xe3", 32), (b"\t", 32), (b"~", 126), (b"\x7f", 127), (b"A", 65)):
        o = ctx.origin(answer(body=fill * 300))
        status, _, body = ctx.relay.post(encrypt(envelope(b"GET", o.url(b"/"), []), 65, ctx.relay.table))
        expect(status == 200 and body[:1] == b"|" and body[1] == start,
               f"body of {fill!r}: start character {body[1:2]!r}, expected {bytes([start])!r}")
        plain = decrypt(body[2:body.find(b"|", 2)], body[1], ctx.relay.table)
        expect(plain.endswith(fill * 300), f"body of {fill!r} does not decipher")


@case("core", private=True)
def interim_answers_are_dropped(ctx):
    def reply(conn, req):
        conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
                     b"HTTP/1.1 200 OK\r\nX-Final: 1\r\nContent-Length: 4\r\n\r\nlast")
    o = ctx.origin(reply)
    plain, closed, start_ok = ctx.relay.exchange(envelope(b"POST", o.url(b"/"), [b"Content-Length: 3"], b"abc"))
    if plain.startswith(b"HTTP/1.1 502 ") and ctx.accepts("interim-answers"):
        expect(closed and start_ok and split_answer(plain)[2].strip(), f"answer {plain[:300]!r}")
        return
    check_answer(ctx, plain, closed, start_ok, b"HTTP/1.1 200 OK", [b"X-Final: 1"], b"last")


@case("core", private=True)
def redirects_are_not_followed(ctx):
    o = ctx.origin(answer(b"HTTP/1.1 302 Found", [b"Location: /elsewhere"], b"moved"))
    plain, closed, start_ok = ctx.relay.exchange(envelope(b"GET", o.url(b"/"), []))
    expect(len(o.requests) == 1, "the relay followed the redirect")
    check_answer(ctx, plain, closed, start_ok, b"HTTP/1.1 302 Found", [b"Location: /elsewhere"], b"moved")


@contextlib.contextmanager
def refusing_port():
    """A loopback port that refuses connections while the block runs: bound, never listening,
    so that a parallel test cannot take it meanwhile (a port closed again could be taken)."""
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]
    finally:
        s.close()


@case("core", private=True)
def unreachable_origin_is_502(ctx):
    with refusing_port() as port:
        plain, closed, _ = ctx.relay.exchange(envelope(b"GET", b"http://127.0.0.1:%d/" % port, []))
    st, hs, body = split_answer(plain)
    expect(closed and b" 502 " in st + b" " and body.strip(), f"answer {plain[:300]!r}")


@case("core", remote=True)
def unresolvable_origin_is_502(ctx):
    name = b"x" * 64 + b".invalid"
    plain, closed, _ = ctx.relay.exchange(envelope(b"GET", b"http://" + name + b"/", []))
    st, _, body = split_answer(plain)
    expect(closed and st.split(b" ")[1] == b"502" and body.strip(), f"answer {plain[:300]!r}")


@case("core")
def unsupported_scheme_is_502(ctx):
    plain, closed, _ = ctx.relay.exchange(envelope(b"GET", b"ftp://127.0.0.1/file", []))
    st, _, body = split_answer(plain)
    expect(closed and st.split(b" ")[1] == b"502", f"answer {plain[:300]!r}")


@case("core", remote=True)
def non_envelope_is_plain_400(ctx):
    t = ctx.relay.table
    for what, body in [("text", b"hello world"), ("empty", b""), ("no separator", encrypt(b"GET http://x/", 40, t)),
                       ("unknown method", encrypt(b"TRACE|http://x/|", 40, t)),
                       ("POST without body separator", encrypt(b"POST|http://x/|A: b\r\n", 40, t)),
                       ("line without CR LF", encrypt(b"GET|http://x/|A: b", 40, t))]:
        status, _, answer_body = ctx.relay.post(body)
        expect(status == 400 and b"|" not in answer_body, f"{what}: status {status}, body {answer_body[:200]!r}")


@case("core", remote=True)
def settings_file_is_not_served(ctx):
    if not ctx.args.settings_url:
        raise Skip("no --settings-url")
    for url in ctx.args.settings_url.split(" "):
        u = urllib.parse.urlsplit(url)
        status, _, body = ctx.relay.post(b"", path=u.path, method="GET")
        expect(status >= 400 and b"RandKey" not in body and b",".join(ctx.args.key.encode().split(b",")[:8]) not in body,
               f"GET {u.path}: status {status}, body {body[:200]!r}")


@case("core", private=False)
def loopback_target_is_refused(ctx):
    o = ctx.origin(answer(body=b"secret"))
    # Also the other spellings of 127.0.0.1 that URL parsers and resolvers accept.
    for url in [o.url(b"/"), b"http://localhost:%d/" % o.port, b"http://[::1]:%d/" % o.port,
                b"http://2130706433:%d/" % o.port, b"http://0x7f.1:%d/" % o.port, b"http://[::ffff:127.0.0.1]:%d/" % o.port]:
        plain, closed, _ = ctx.relay.exchange(envelope(b"GET", url, []))
        st, _, _ = split_answer(plain)
        expect(closed and st.split(b" ")[1] == b"403", f"{url!r}: answer {plain[:200]!r}")
    expect(not o.requests, "the origin was reached")


@case("binary", private=True)
def zero_bytes_both_ways(ctx):
    rnd = random.Random(7)
    blob = bytes(rnd.randrange(256) for _ in range(70000)) + b"\0\0|\0"
    o = ctx.origin(answer(headers=[b"Content-Type: image/webp"], body=blob))
    lines = [b"Content-Type: application/octet-stream", b"Content-Length: %d" % len(blob)]
    plain, closed, start_ok = ctx.relay.exchange(envelope(b"POST", o.url(b"/up"), lines, blob))
    expect(o.requests[0]["body"] == blob, f"the origin got {len(o.requests[0]['body'])} of {len(blob)} bytes")
    check_answer(ctx, plain, closed, start_ok, b"HTTP/1.1 200 OK", [b"Content-Type: image/webp"], blob)


def big(n, seed):
    return random.Random(seed).randbytes(n)


@case("stream", private=True)
def bodies_around_the_threshold(ctx):
    sizes = [HOLD - 200, HOLD, HOLD + 1, 3 * HOLD]
    if ctx.args.big:
        sizes.append(64 * HOLD)
    for n in sizes:
        blob = big(n, n)
        o = ctx.origin(answer(body=blob))
        plain, closed, start_ok = ctx.relay.exchange(envelope(b"GET", o.url(b"/f"), []), timeout=120)
        try:
            check_answer(ctx, plain, closed, start_ok, b"HTTP/1.1 200 OK", [], blob)
        except Failure as e:
            raise Failure(f"{n} bytes: {e}")


@case("stream", private=True)
def unknown_length_past_the_threshold_goes_chunked(ctx):
    for n in (HOLD, 3 * HOLD):
        blob = big(n, 3)
        o = ctx.origin(answer(b"HTTP/1.0 200 OK", [b"Content-Type: application/octet-stream"], blob, length=False))
        plain, closed, start_ok = ctx.relay.exchange(envelope(b"GET", o.url(b"/f"), []), timeout=120)
        expect(closed and start_ok, f"{n}: closing \"|\" {closed}, start character {start_ok}")
        st, hs, body = split_answer(plain)
        if n <= HOLD:
            expect(header(hs, b"Content-Length") == [str(n).encode()] and body == blob, f"{n}: held answer {hs!r}")
        else:
            expect(header(hs, b"Transfer-Encoding") == [b"chunked"] and not header(hs, b"Content-Length"),
                   f"{n}: head {hs!r}")
            expect(dechunk(body) == blob, f"{n}: the chunked body differs")


@case("streaming", private=True)
def a_large_answer_streams_before_the_origin_ends(ctx):
    # The origin holds back its last part until the browser side has seen a good part of the
    # answer; a relay that held the whole answer would never show it.
    first, rest = big(3 * HOLD, 11), big(HOLD, 12)
    seen = threading.Event()
    streamed = []

    def reply(conn, req):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (len(first) + len(rest)) + first)
        streamed.append(seen.wait(20))
        conn.sendall(rest)
    o = ctx.origin(reply)
    plain, closed, start_ok = ctx.relay.exchange(envelope(b"GET", o.url(b"/f"), []), timeout=120,
                                                 on_data=lambda data: len(data) > 2 * HOLD and seen.set())
    expect(streamed == [True], "nothing of the answer arrived before the origin sent its end")
    check_answer(ctx, plain, closed, start_ok, b"HTTP/1.1 200 OK", [], first + rest)


@case("streaming", private=True)
def a_large_upload_reaches_the_origin_before_it_ends(ctx):
    # The last fifth of the upload waits until the origin has read 2 MiB of the body; a
    # relay that held the whole upload first would never pass that on.
    blob = big(5 * HOLD, 13)
    arrived = threading.Event()
    o = ctx.origin(answer(body=b"got it"))
    o.on_progress = lambda n: n >= 2 * HOLD and arrived.set()
    lines = [b"Content-Length: %d" % len(blob)]
    in_time = []
    plain, closed, start_ok = ctx.relay.exchange(envelope(b"POST", o.url(b"/upload"), lines, blob), timeout=120,
                                                 gate=(0.8, arrived, in_time))
    expect(in_time == [True], "the origin got too little before the whole upload had reached the relay")
    expect(o.requests and o.requests[0]["body"] == blob, "the upload did not arrive whole")
    check_answer(ctx, plain, closed, start_ok, b"HTTP/1.1 200 OK", [], b"got it")


@case("stream", private=True)
def large_upload_streams_whole(ctx):
    blob = big(5 * HOLD, 5)
    o = ctx.origin(answer(body=b"got it"))
    lines = [b"Content-Type: multipart/form-data; boundary=x", b"Content-Length: %d" % len(blob)]
    plain, closed, start_ok = ctx.relay.exchange(envelope(b"POST", o.url(b"/upload"), lines, blob), timeout=120)
    expect(o.requests and o.requests[0]["body"] == blob,
           f"the origin got {len(o.requests[0]['body']) if o.requests else 0} of {len(blob)} bytes")
    check_answer(ctx, plain, closed, start_ok, b"HTTP/1.1 200 OK", [], b"got it")


@case("stream", private=True)
def an_upload_up_to_the_threshold_goes_on_with_its_length(ctx):
    # The enciphered body reaches the relay in two parts half a second apart; a relay that
    # passed on what it had as it came would send the origin a chunked body.
    blob = big(HOLD // 2, 14)
    o = ctx.origin(answer(body=b"got it"))
    later = threading.Event()
    threading.Timer(0.5, later.set).start()
    plain, closed, start_ok = ctx.relay.exchange(envelope(b"POST", o.url(b"/upload"), [b"X-No-Length: 1"], blob),
                                                 gate=(0.5, later, []))
    expect(o.requests and o.requests[0]["body"] == blob, "the upload did not arrive whole")
    hs = o.requests[0]["headers"]
    expect(header(hs, b"Content-Length") == [str(len(blob)).encode()] and not header(hs, b"Transfer-Encoding"),
           f"the origin got the head {hs!r}")
    check_answer(ctx, plain, closed, start_ok, b"HTTP/1.1 200 OK", [], b"got it")


@case("stream", private=True)
def large_upload_without_a_length_streams_whole(ctx):
    blob = big(2 * HOLD + 7, 6)
    o = ctx.origin(answer(body=b"got it"))
    plain, closed, start_ok = ctx.relay.exchange(envelope(b"POST", o.url(b"/upload"), [b"X-No-Length: 1"], blob),
                                                 timeout=120)
    expect(o.requests and o.requests[0]["body"] == blob,
           f"the origin got {len(o.requests[0]['body']) if o.requests else 0} of {len(blob)} bytes")
    check_answer(ctx, plain, closed, start_ok, b"HTTP/1.1 200 OK", [], b"got it")


@case("stream", private=True)
def broken_off_answer_never_looks_whole(ctx):
    for declared, sent in ((3 * HOLD, 2 * HOLD), (1000, 500)):
        def reply(conn, req, declared=declared, sent=sent):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % declared + big(sent, 9))
        o = ctx.origin(reply)
        plain, closed, _ = ctx.relay.exchange(envelope(b"GET", o.url(b"/f"), []), timeout=120)
        st = plain.split(b"\r\n", 1)[0]
        expect(not closed or b" 502 " in st + b" ", f"{declared}/{sent}: a complete-looking answer ({st!r})")


@case("probe", remote=True)
def probe_answer(ctx):
    plain, closed, start_ok = ctx.relay.exchange(b"GET|http://sorvel-probe.invalid/|User-Agent: Sorvel/0.1.0\r\n")
    m = re.fullmatch(rb"HTTP/1\.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: (\d+)\r\n\r\n"
                     rb"(sorvel-probe ok (\S+) (\S+)\n)", plain)
    expect(closed and start_ok and m, f"probe answer {plain!r}")
    expect(int(m.group(1)) == len(m.group(2)), "probe Content-Length")
    if ctx.args.version:
        expect(m.group(4) == ctx.args.version.encode(), f"probe version {m.group(4)!r}")


REFUSED = [b"10.0.0.1", b"100.64.0.1", b"100.127.255.254", b"198.18.0.1", b"198.19.255.1", b"192.0.0.1",
           b"192.0.2.1", b"198.51.100.7", b"203.0.113.9", b"169.254.1.1", b"172.16.5.5", b"192.168.1.1", b"0.0.0.0",
           b"240.0.0.1", b"[fec0::1]", b"[fe80::1]", b"[fc00::1]", b"[2001:db8::1]", b"[2001::1]", b"[::ffff:10.0.0.1]",
           b"[64:ff9b::a00:1]", b"[64:ff9b::7f00:1]", b"[2002:a00:1::1]", b"[2002:7f00:1::1]", b"[100::1]",
           b"[::]"]
BAD_PORTS = [25, 22, 6667, 1, 10080]
ALLOWED = [b"192.0.0.9", b"[64:ff9b::808:808]", b"[2002:808:808::1]", b"[2001:4:112::1]", b"8.8.8.8:8080"]


def status_of(ctx, url):
    plain, closed, _ = ctx.relay.exchange(envelope(b"GET", url, []), timeout=60)
    return plain.split(b"\r\n", 1)[0].split(b" ")[1] if closed else b"unclosed"


@case("fence", private=False, isolated=True)
def non_public_addresses_are_refused(ctx):
    for host in REFUSED:
        got = status_of(ctx, b"http://" + host + b":8080/")
        expect(got == b"403", f"{host!r}: {got!r}, expected 403")


def loopback_name():
    """A name other than localhost that this machine's hosts file gives a loopback address
    (its host name, as a rule), or None. Looked up only inside a loopback-only namespace."""
    for name in (socket.gethostname(), "localhost.localdomain"):
        try:
            found = {a[4][0] for a in socket.getaddrinfo(name, 80, type=socket.SOCK_STREAM)}
        except OSError:
            continue
        if name.lower() != "localhost" and found and all(a.startswith("127.") or a == "::1" for a in found):
            return name.encode()
    return None


@case("fence", private=False, isolated=True)
def a_name_for_a_loopback_address_is_not_fetched(ctx):
    # A relay that judged only IP literals would fetch from its own machine here. Refused
    # by the relay's fence (403) or by its platform's egress rules (502).
    name = loopback_name()
    if name is None:
        raise Skip("no name other than localhost resolves to loopback here")
    o = ctx.origin(answer(body=b"secret"))
    plain, closed, _ = ctx.relay.exchange(envelope(b"GET", b"http://%s:%d/" % (name, o.port), []))
    st = plain.split(b"\r\n", 1)[0]
    expect(closed and st.split(b" ")[1:2] in ([b"403"], [b"502"]) and b"secret" not in plain,
           f"{name!r}: answer {plain[:200]!r}")
    expect(not o.requests, "the origin was reached")


@case("fence", private=False, isolated=True)
def bad_ports_are_refused(ctx):
    for port in BAD_PORTS:
        got = status_of(ctx, b"http://8.8.8.8:%d/" % port)
        expect(got == b"403", f"port {port}: {got!r}, expected 403")


@case("fence", private=False, isolated=True)
def public_addresses_are_fetched(ctx):
    # Inside a namespace with loopback alone these cannot be reached: a 502, not a 403.
    for host in ALLOWED:
        url = b"http://" + host + (b"" if b":8080" in host else b":8080") + b"/"
        got = status_of(ctx, url)
        expect(got == b"502", f"{host!r}: {got!r}, expected 502 (unreachable, not refused)")


@case("fence", private=True)
def bad_ports_allowed_with_private_targets(ctx):
    with refusing_port() as port:
        expect(status_of(ctx, b"http://127.0.0.1:%d/" % port) == b"502", "closed loopback port")


@case("heads", private=True)
def conflicting_or_broken_heads_are_refused(ctx):
    heads = [b"HTTP/1.1 200 OK\r\nX-A: 1\rSet-Cookie: evil=1\r\nContent-Length: 2\r\n\r\nok",
             b"HTTP/1.1 200 OK\rContent-Length: 2\r\n\r\nok",
             b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nokk",
             b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"]
    for raw in heads:
        o = ctx.origin(lambda conn, req, raw=raw: conn.sendall(raw))
        plain, closed, _ = ctx.relay.exchange(envelope(b"GET", o.url(b"/"), []))
        if b"\r\n\r\n" in plain and not plain.startswith(b"HTTP/1.1 502 ") and b"\r" in raw.replace(b"\r\n", b"")[:raw.find(b"\r\n\r\n")] \
                and ctx.accepts("lone-cr-split"):
            # Re-framed: every line of the head its own, the body as long as its one length.
            st, hs, body = split_answer(plain)
            expect(closed and b"\r" not in b"".join([st] + hs) and header(hs, b"Content-Length") == [b"2"]
                   and body == b"ok", f"{raw[:60]!r}: answer {plain[:120]!r}")
            continue
        expect(closed and plain.startswith(b"HTTP/1.1 502 "), f"{raw[:60]!r}: answer {plain[:120]!r}")


@case("core", private=True)
def answer_head_is_capped_in_all(ctx):
    # Lines each under 1 MiB, together over it: a relay that caps single lines only keeps
    # any number of them (300 such lines took one relay to 2.5 GB).
    line = b"X-Fill: " + b"f" * (700 * 1024)
    o = ctx.origin(lambda conn, req: conn.sendall(b"HTTP/1.1 200 OK\r\n" + (line + b"\r\n") * 3
                                                  + b"Content-Length: 2\r\n\r\nok"))
    plain, closed, _ = ctx.relay.exchange(envelope(b"GET", o.url(b"/"), []))
    expect(closed and plain.startswith(b"HTTP/1.1 502 ") and len(plain) < 65536,
           f"answer of {len(plain)} bytes: {plain[:120]!r}")


@case("core", private=True)
def target_with_control_characters_or_blanks_is_502(ctx):
    o = ctx.origin(answer(body=b"ok"))
    base = b"http://127.0.0.1:%d" % o.port
    smuggled = base + b"/a HTTP/1.1\r\nHost: evil.example\r\n\r\nGET /b"
    for url in [smuggled, base + b"/a b", base + b"/a\tb", base + b"/a\nb", base + b"/a\x7fb", base + b"/a\x01b",
                b"http://127.0.0.1:%d /a" % o.port]:
        plain, closed, _ = ctx.relay.exchange(envelope(b"GET", url, []))
        expect(closed and plain.startswith(b"HTTP/1.1 502 "), f"{url!r}: answer {plain[:120]!r}")
    expect(not o.requests, f"the origin got {[r['line'] for r in o.requests]!r}")


@case("https", private=True)
def https_origin_round_trip(ctx):
    if not ctx.args.tls_cert:
        raise Skip("no --tls-cert")
    o = ctx.origin(answer(headers=[b"Content-Type: text/plain"], body=PAGE), tls=(ctx.args.tls_cert, ctx.args.tls_key))
    body = b"secret|form\r\n"
    lines = [b"Cookie: c=1", b"Content-Length: %d" % len(body)]
    plain, closed, start_ok = ctx.relay.exchange(envelope(b"POST", b"https://localhost:%d/tls?q=1" % o.port, lines, body))
    expect(o.requests and o.requests[0]["body"] == body, "the https origin did not get the body")
    check_answer(ctx, plain, closed, start_ok, b"HTTP/1.1 200 OK", [b"Content-Type: text/plain"], PAGE)


@case("https", private=True)
def untrusted_https_origin_is_502(ctx):
    if not ctx.args.untrusted_cert:
        raise Skip("no --untrusted-cert")
    o = ctx.origin(answer(body=b"should not arrive"), tls=(ctx.args.untrusted_cert, ctx.args.untrusted_key))
    plain, closed, _ = ctx.relay.exchange(envelope(b"GET", b"https://localhost:%d/" % o.port, []))
    expect(closed and plain.startswith(b"HTTP/1.1 502 ") and not o.requests, f"answer {plain[:200]!r}")


class Skip(Exception):
    pass


class Context:
    def __init__(self, args, row=""):
        self.args = args
        self.relay = Relay(args.url, args.key, args.user, args.password, args.relay_ca)
        self.origins = []
        self.row = row
        self.used = set()

    def accepts(self, difference):
        """Whether this row accepts `difference` of this relay; noted for the row's line."""
        if difference in ACCEPTED.get(self.row, {}):
            self.used.add(difference)
            return True
        return False

    def origin(self, reply, tls=None):
        """An origin of ours; with tls=(certificate file, key file) it speaks https."""
        context = None
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
        o = Origin(reply, context)
        o.url = lambda path, o=o: (b"https" if tls else b"http") + b"://127.0.0.1:%d" % o.port + path
        self.origins.append(o)
        return o

    def close(self):
        for o in self.origins:
            o.close()
        self.origins = []


def another_key(table):
    """The key table with its first number one higher: a key that deciphers most bytes right."""
    return bytes([(table[0] + 1) & 255]) + table[1:]


@case("key", private=True)
def answers_carry_the_key_check_of_their_plain_answer(ctx):
    big = random.Random(7).randbytes(3 << 20)
    rows = (("small", answer(body=PAGE)), ("3 MiB with its length", answer(body=big)),
            ("3 MiB without a length (chunked)", answer(body=big, length=False)),
            ("no body", answer(status=b"HTTP/1.1 304 Not Modified", length=False)))
    for name, reply in rows:
        o = ctx.origin(reply)
        plain, closed, _ = ctx.relay.exchange(envelope(b"GET", o.url(b"/"), []))
        expect(closed, f"{name}: no closing \"|\"")
        want = b"sorvel-check:" + key_check(ctx.relay.table, plain) + b"\r\n"
        expect(ctx.relay.last_trailer == want, f"{name}: after the closing \"|\" {ctx.relay.last_trailer[:100]!r}, "
                                               f"expected {want!r}")


@case("key", remote=True)
def the_probe_answer_carries_its_key_check(ctx):
    plain, closed, _ = ctx.relay.exchange(b"GET|http://sorvel-probe.invalid/|User-Agent: Sorvel/0.1.0\r\n")
    expect(closed and ctx.relay.last_trailer == b"sorvel-check:" + key_check(ctx.relay.table, plain) + b"\r\n",
           f"probe trailer {ctx.relay.last_trailer!r}")


@case("key", private=True)
def another_keys_request_check_is_refused_before_anything_is_fetched(ctx):
    o = ctx.origin(answer(body=b"never"))
    big = random.Random(8).randbytes(3 << 20)
    rows = (("bodyless", envelope(b"GET", o.url(b"/g"), [b"X-A: 1"])),
            ("with a body", envelope(b"POST", o.url(b"/p"), [b"Content-Length: 3"], b"abc")),
            ("a streamed upload", envelope(b"POST", o.url(b"/big"), [b"Content-Length: %d" % len(big)], big)),
            ("the probe", b"GET|http://sorvel-probe.invalid/|User-Agent: Sorvel/0.1.0\r\n"))
    for name, env in rows:
        for what, check in (("another key", key_check(another_key(ctx.relay.table), envelope_head(env))),
                            ("another head", key_check(ctx.relay.table, envelope_head(env) + b"X")),
                            ("not hex", b"zz")):
            cipher = encrypt(env, env[len(env) // 2 - 1], ctx.relay.table)
            status, _, body = ctx.relay.post(cipher, extra=ctx.relay.check_line(env, check))
            expect(status == 400 and b"key mismatch" in body,
                   f"{name}, {what}: status {status}, body {body[:200]!r}, expected 400 and \"key mismatch\"")
    expect(not o.requests, f"the origin got {len(o.requests)} requests")


@case("key", private=True)
def a_request_without_a_check_is_served_as_before(ctx):
    o = ctx.origin(answer(body=PAGE))
    plain, closed, _ = ctx.relay.exchange(envelope(b"POST", o.url(b"/"), [b"Content-Length: 2"], b"ab"), check=None)
    expect(closed and plain.endswith(PAGE) and o.requests and o.requests[0]["body"] == b"ab", f"answer {plain[:200]!r}")


@case("methods", private=True)
def every_method_reaches_the_origin_with_its_body(ctx):
    # The origin closes after each answer, so it says so: a relay that keeps connections (the
    # worker's platform does) would otherwise race the close with its next, unretried, PUT.
    o = ctx.origin(answer(headers=[b"Connection: close"], body=b"done|"))
    rows = [(b"PUT", b"put|\r\n|body"), (b"PATCH", b""), (b"DELETE", None), (b"DELETE", b"gone"),
            (b"OPTIONS", None), (b"OPTIONS", b"o"), (b"GET", None), (b"POST", b"p")]
    for method, body in rows:
        lines = [b"X-Method: yes"] + ([b"Content-Length: %d" % len(body)] if body is not None else [])
        env = method + b"|" + o.url(b"/m") + b"|" + b"".join(l + b"\r\n" for l in lines)
        env += b"" if body is None else b"|" + body
        plain, closed, _ = ctx.relay.exchange(env)
        name = method.decode() + ("" if body is None else " with a body")
        expect(closed and plain.endswith(b"\r\n\r\ndone|"), f"{name}: answer {plain[:200]!r}")
        req = o.requests[-1]
        expect(req["line"] == method + b" /m HTTP/1.1", f"{name}: request line {req['line']!r}")
        expect(req["body"] == (body or b""), f"{name}: the origin got the body {req['body'][:100]!r}")
        expect(header(req["headers"], b"X-Method") == [b"yes"], f"{name}: header lines {req['headers']!r}")


@case("methods", private=True)
def head_keeps_the_origins_length_and_has_no_body(ctx):
    def reply(conn, req):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 12345\r\n\r\n")
    o = ctx.origin(reply)
    plain, closed, _ = ctx.relay.exchange(b"HEAD|" + o.url(b"/h") + b"|Accept: */*\r\n")
    expect(o.requests and o.requests[0]["line"] == b"HEAD /h HTTP/1.1", "the origin got no HEAD")
    st, hs, body = split_answer(plain)
    expect(closed and st == b"HTTP/1.1 200 OK" and header(hs, b"Content-Length") == [b"12345"] and body == b"",
           f"answer {plain[:300]!r}")


def loopback_only():
    """Whether this process sees no network interface but loopback."""
    return all(name == "lo" for _, name in socket.if_nameindex())


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--url", required=True)
    p.add_argument("--key", default=DEFAULT_KEY)
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--private", choices=["yes", "no"], default="yes")
    p.add_argument("--skip", default="", help="parts (or PART/ROW) to report as skipped, comma-separated")
    p.add_argument("--only", default="", help="run only these parts")
    p.add_argument("--settings-url", default="", help="URLs that must not serve the relay's settings (blank-separated)")
    p.add_argument("--relay-ca", default="", help="a PEM file to verify an https relay URL against")
    p.add_argument("--remote", action="store_true", help="only the rows that need no origin of ours")
    p.add_argument("--version", default="")
    p.add_argument("--big", action="store_true", help="add a 64 MiB body row")
    p.add_argument("--vectors", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "vectors",
                                                     "cipher.txt"))
    p.add_argument("--differences", default="", help="a file of accepted differences of this relay, row by row")
    p.add_argument("--tls-cert", default="")
    p.add_argument("--tls-key", default="")
    p.add_argument("--untrusted-cert", default="")
    p.add_argument("--untrusted-key", default="")
    args = p.parse_args(argv)
    if args.differences:
        load_differences(args.differences)
    skip = {s for s in args.skip.split(",") if s}
    only = {s for s in args.only.split(",") if s}
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    if os.path.exists(args.vectors):
        faults = check_vectors(args.vectors)
        if faults:
            print("FAIL the suite's own cipher disagrees with the vector file:", *faults[:5], sep="\n  ")
            return 2
    isolated = loopback_only() and not args.remote
    private = args.private == "yes"
    for part, needs_private, needs_isolation, fn in CASES:
        name = f"{part}/{fn.__name__}"
        if (only and part not in only) or (args.remote and fn not in REMOTE):
            continue
        if needs_private is not None and needs_private != private:
            continue
        if part in skip or name in skip or (needs_isolation and not isolated):
            counts["skipped"] += 1
            print(f"SKIP {name}" + ("" if part in skip or name in skip else " (not inside a loopback-only namespace)"))
            continue
        ctx = Context(args, name)
        started = time.monotonic()
        try:
            fn(ctx)
            counts["passed"] += 1
            used = "".join(f"; accepted difference {d}: {ACCEPTED[name][d]}" for d in sorted(ctx.used))
            print(f"PASS {name} ({time.monotonic() - started:.1f} s{used})")
        except Skip as e:
            counts["skipped"] += 1
            print(f"SKIP {name} ({e})")
        except Exception as e:  # a fault of the relay, or the relay not answering
            counts["failed"] += 1
            print(f"FAIL {name}: {type(e).__name__ + ': ' if not isinstance(e, Failure) else ''}{e}")
        finally:
            ctx.close()
        sys.stdout.flush()
    print(f"{counts['passed']} passed, {counts['failed']} failed, {counts['skipped']} skipped")
    return 1 if counts["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
