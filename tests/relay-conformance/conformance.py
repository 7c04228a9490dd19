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
import contextlib
import os
import random
import socket
import ssl
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "lib"))
import relaycheck  # noqa: E402
from relaycheck import (  # noqa: E402
    HOLD, Failure, Skip, case, dechunk, decrypt, encrypt, envelope, envelope_head, expect, header, joined_lines,
    key_check, normalized_lines, split_answer)
from relaycheck import Relay, parse_key  # noqa: E402,F401  (deploy.py reaches them through this module)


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


@case("core")
def unsupported_scheme_is_502(ctx):
    plain, closed, _ = ctx.relay.exchange(envelope(b"GET", b"ftp://127.0.0.1/file", []))
    st, _, body = split_answer(plain)
    expect(closed and st.split(b" ")[1] == b"502", f"answer {plain[:300]!r}")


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



class Context(relaycheck.Context):
    """A row's context with origins of ours on loopback."""

    def __init__(self, args, row=""):
        super().__init__(args, row)
        self.origins = []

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


def main(argv=None):
    return relaycheck.run(argv, Context, os.path.join(HERE, "..", "vectors", "cipher.txt"), __doc__.split("\n")[0])


if __name__ == "__main__":
    sys.exit(main())
