#!/usr/bin/env python3
"""Load client for the soak: many browsers at once through the proxy, one request per
connection, mixed routes. Every answer is checked; prints a summary and exits non-zero when
any request failed.

Usage: load.py PROXY_PORT ORIGIN_PORT REQUESTS CONCURRENCY
"""
import asyncio
import sys

PAGE = b"<html><body>" + b"relay soak page " * 100 + b"</body></html>"
PICTURE = bytes((i * 7 + i // 251) & 0xFF for i in range(10 * 1024))


def served(body):
    """An answer with status 200 and exactly `body` after its header."""
    return lambda a: a.split(b"\r\n", 1)[0].endswith(b" 200 OK") and a.endswith(b"\r\n\r\n" + body)


def routes(origin):
    base = "http://127.0.0.1:%d" % origin
    return [
        # (name, request bytes, check)
        ("relay", ("GET %s/page.html HTTP/1.0\r\nUser-Agent: soak\r\n\r\n" % base).encode(),
         served(PAGE)),
        ("direct", ("GET %s/picture.png HTTP/1.0\r\n\r\n" % base).encode(),
         served(PICTURE)),
        ("relay", ("GET %s/page.html?q=2 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % base).encode(),
         served(PAGE)),
        # PUT now takes the relay route; a method the proxy does not know is refused by it.
        ("refused", ("TRACE %s/page.html HTTP/1.0\r\n\r\n" % base).encode(),
         lambda a: a.startswith(b"HTTP/1.0 405 Method Not Allowed\r\n")),
        ("refused", b"CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n",
         lambda a: a.startswith(b"HTTP/1.1 501 Unimplemented\r\n")),
    ]


async def one(port, request, check, timeout):
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), timeout)
        try:
            writer.write(request)
            await writer.drain()
            answer = await asyncio.wait_for(reader.read(), timeout)
        finally:
            writer.close()
            try:
                await writer.wait_closed()
            except OSError:
                pass
        return check(answer), answer[:200]
    except (OSError, asyncio.TimeoutError) as e:
        return False, repr(e).encode()


async def main():
    proxy, origin, total, concurrency = (int(a) for a in sys.argv[1:5])
    table = routes(origin)
    counts = {}
    failures = {}
    examples = []
    gate = asyncio.Semaphore(concurrency)

    async def run(i):
        name, request, check = table[i % len(table)]
        async with gate:
            ok, head = await one(proxy, request, check, 60)
        counts[name] = counts.get(name, 0) + 1
        if not ok:
            failures[name] = failures.get(name, 0) + 1
            if len(examples) < 5:
                examples.append((name, head))

    await asyncio.gather(*(run(i) for i in range(total)))
    failed = sum(failures.values())
    for name in sorted(counts):
        print("  %-8s %6d requests, %d failed" % (name, counts[name], failures.get(name, 0)))
    for name, head in examples:
        print("  failed %s: %r" % (name, head))
    print("load: %d passed, %d failed" % (total - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
