"""The client side of a Sorvel relay check, shared by scripts/check-relay and the relay
conformance suite (tests/relay-conformance/): the relay cipher and key check, the envelope,
a client that posts to a relay URL, the rows that need no origin of ours (those a deployed
relay can be checked with) and the runner that prints one line per row and the counts.
"""
import argparse
import base64
import hashlib
import hmac
import os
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


def envelope(method, url, lines, body=b""):
    e = method + b"|" + url + b"|" + b"".join(l + b"\r\n" for l in lines)
    return e + b"|" + body if method == b"POST" else e


# --- the rows a deployed relay can be checked with ------------------------------------

@case("core", remote=True)
def unresolvable_origin_is_502(ctx):
    name = b"x" * 64 + b".invalid"
    plain, closed, _ = ctx.relay.exchange(envelope(b"GET", b"http://" + name + b"/", []))
    st, _, body = split_answer(plain)
    expect(closed and st.split(b" ")[1] == b"502" and body.strip(), f"answer {plain[:300]!r}")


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


@case("probe", remote=True)
def probe_answer(ctx):
    plain, closed, start_ok = ctx.relay.exchange(b"GET|http://sorvel-probe.invalid/|User-Agent: Sorvel/0.1.0\r\n")
    m = re.fullmatch(rb"HTTP/1\.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: (\d+)\r\n\r\n"
                     rb"(sorvel-probe ok (\S+) (\S+)\n)", plain)
    expect(closed and start_ok and m, f"probe answer {plain!r}")
    expect(int(m.group(1)) == len(m.group(2)), "probe Content-Length")
    if ctx.args.version:
        expect(m.group(4) == ctx.args.version.encode(), f"probe version {m.group(4)!r}")


@case("key", remote=True)
def the_probe_answer_carries_its_key_check(ctx):
    plain, closed, _ = ctx.relay.exchange(b"GET|http://sorvel-probe.invalid/|User-Agent: Sorvel/0.1.0\r\n")
    expect(closed and ctx.relay.last_trailer == b"sorvel-check:" + key_check(ctx.relay.table, plain) + b"\r\n",
           f"probe trailer {ctx.relay.last_trailer!r}")


class Skip(Exception):
    pass


class Context:
    """What a row gets: the arguments, the relay client, and its row name for accepted differences."""

    def __init__(self, args, row=""):
        self.args = args
        self.relay = Relay(args.url, args.key, args.user, args.password, args.relay_ca)
        self.row = row
        self.used = set()

    def accepts(self, difference):
        """Whether this row accepts `difference` of this relay; noted for the row's line."""
        if difference in ACCEPTED.get(self.row, {}):
            self.used.add(difference)
            return True
        return False

    def close(self):
        pass


def loopback_only():
    """Whether this process sees no network interface but loopback."""
    return all(name == "lo" for _, name in socket.if_nameindex())


def run(argv=None, context=Context, vectors="", description=None):
    """Runs the rows registered with case() (only those with remote=True under --remote) and
    prints one line each, then the counts; returns the exit status. `context` makes each
    row's context; `vectors`: the cipher vector file checked first, when it exists."""
    p = argparse.ArgumentParser(description=description or __doc__.split("\n")[0])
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
    p.add_argument("--vectors", default=vectors)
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
    if args.vectors and os.path.exists(args.vectors):
        faults = check_vectors(args.vectors)
        if faults:
            print("FAIL the suite's own cipher disagrees with the vector file:", *faults[:5], sep="\n  ")
            return 2
    isolated = loopback_only() and not args.remote
    private = args.private == "yes"
    # Rows in the order of their parts, each part's rows as registered.
    ordered = sorted(CASES, key=lambda c: PARTS.index(c[0]) if c[0] in PARTS else len(PARTS))
    for part, needs_private, needs_isolation, fn in ordered:
        name = f"{part}/{fn.__name__}"
        if (only and part not in only) or (args.remote and fn not in REMOTE):
            continue
        if needs_private is not None and needs_private != private:
            continue
        if part in skip or name in skip or (needs_isolation and not isolated):
            counts["skipped"] += 1
            print(f"SKIP {name}" + ("" if part in skip or name in skip else " (not inside a loopback-only namespace)"))
            continue
        ctx = context(args, name)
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
