// Checks the worker relay's cipher (relay/worker/rel.mjs) against tests/vectors/cipher.txt
// under Node; every decrypt row is also fed in pieces, cut at many places (inside escapes
// too), through the streaming decipher, and every encrypt row through the streaming cipher.
// Its SHA-256 and HMAC-SHA-256 (plain JavaScript, incremental) are checked against Node's,
// whole and in pieces, and its key check against the vectors of docs/relay-protocol.md; and
// the limit on silence of a body's reads.
// Usage: node check-cipher.mjs REL_MJS VECTORS
import { createHash, createHmac, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const [relPath, vectors] = process.argv.slice(2);
const { internals: c } = (await import(pathToFileURL(resolve(relPath)).href)).default;
const hex = (f) => (f === '-' ? new Uint8Array(0) : Uint8Array.from(Buffer.from(f, 'hex')));
const same = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);
const joined = (parts) => Uint8Array.from(parts.flatMap((p) => [...p]));

const keys = {};
let passed = 0;
let failed = 0;
const check = (ok, what) => {
  if (ok) passed++;
  else {
    failed++;
    console.error(`FAIL ${what}`);
  }
};
for (const line of readFileSync(vectors, 'latin1').split('\n')) {
  if (line === '' || line.startsWith('#')) continue;
  const w = line.split(' ');
  const what = `${w[0]} ${w[1]} ${w[2] ?? ''} ${(w[3] ?? '').slice(0, 40)}`;
  switch (w[0]) {
    case 'key': keys[w[1]] = w[2]; break;
    case 'keyhex': keys[w[1]] = Buffer.from(w[2], 'hex').toString('latin1'); break;
    case 'table': {
      const t = c.parseKey(keys[w[1]]);
      check(t !== null && same(t, hex(w[2])), what);
      break;
    }
    case 'badkey': check(c.parseKey(Buffer.from(hex(w[1])).toString('latin1')) === null, what); break;
    case 'encrypt': {
      const table = c.parseKey(keys[w[1]]);
      const plain = hex(w[3]);
      const want = hex(w[4]);
      check(same(c.encrypt(plain, +w[2], table), want), what);
      // In pieces of 1, 7 and 1000 bytes.
      for (const size of [1, 7, 1000]) {
        const e = new c.EncryptStream(+w[2], table);
        const parts = [Uint8Array.of(e.start)];
        for (let i = 0; i < plain.length; i += size) parts.push(e.write(plain.subarray(i, i + size)));
        check(same(joined(parts), want), `${what} in pieces of ${size}`);
      }
      break;
    }
    case 'decrypt': {
      const table = c.parseKey(keys[w[1]]);
      const text = hex(w[3]);
      const want = hex(w[4]);
      check(same(c.decrypt(text, +w[2], table), want), what);
      const step = 1 + Math.floor(text.length / 50);
      for (let cut = 0; cut <= text.length; cut += step) {
        const d = new c.DecryptStream(+w[2], table);
        const got = joined([d.write(text.subarray(0, cut)), d.write(text.subarray(cut, cut + 1)),
          d.write(text.subarray(cut + 1)), d.finish()]);
        check(same(got, want), `${what} in pieces at ${cut}`);
      }
      break;
    }
    default: break;
  }
}
// Lengths around the 64-byte block and its 56-byte padding limit, and a long one.
for (const n of [0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 1000, 1 << 20]) {
  const data = new Uint8Array(randomBytes(n));
  const want = createHash('sha256').update(data).digest('hex');
  check(Buffer.from(c.sha256(data)).toString('hex') === want, `sha256 of ${n} bytes`);
  const h = new c.Sha256();
  for (let i = 0, step = 1; i < n; i += step, step = (step * 3) % 97 + 1) h.update(data.subarray(i, i + step));
  check(Buffer.from(h.digest()).toString('hex') === want, `sha256 of ${n} bytes in pieces`);
}
for (const [k, n] of [[0, 10], [32, 1000], [64, 64], [65, 100], [200, 70000]]) {
  const key = new Uint8Array(randomBytes(k));
  const data = new Uint8Array(randomBytes(n));
  const want = createHmac('sha256', key).update(data).digest('hex');
  const h = new c.HmacSha256(key);
  for (let i = 0; i < n; i += 1000) h.update(data.subarray(i, i + 1000));
  check(c.hex(h.digest()) === want, `hmac-sha256, key of ${k} bytes, ${n} bytes in pieces`);
}
// One HmacKey (the pads hashed once) under many messages: no message may change it.
{
  const key = new Uint8Array(randomBytes(40));
  const shared = new c.HmacKey(key);
  for (const n of [0, 100, 64, 3000, 5]) {
    const data = new Uint8Array(randomBytes(n));
    const want = createHmac('sha256', key).update(data).digest('hex');
    check(c.hex(new c.HmacSha256(shared).update(data).digest()) === want, `hmac-sha256 of ${n} bytes, shared key`);
  }
}
// A whole answer's HMAC: the platform's (WebCrypto, where this Node has it) and the module's
// own when there is none give Node's.
{
  const key = new Uint8Array(randomBytes(32));
  for (const n of [0, 1, 1300, 200000]) {
    const data = new Uint8Array(randomBytes(n));
    const want = createHmac('sha256', key).update(data).digest('hex');
    const native = c.nativeHmacKey(key);
    check(c.hex(await c.heldCheck(data, new c.HmacSha256(key), native)) === want,
      `whole answer's hmac, ${n} bytes${(await native) ? ', WebCrypto' : ', no WebCrypto here'}`);
    check(c.hex(await c.heldCheck(data.subarray(0), new c.HmacSha256(key), null)) === want,
      `whole answer's hmac, ${n} bytes, the module's own`);
  }
  // A view into a larger buffer is signed over its own bytes only.
  const big = new Uint8Array(randomBytes(5000));
  const view = big.subarray(1000, 3000);
  check(c.hex(await c.heldCheck(view, new c.HmacSha256(key), c.nativeHmacKey(key)))
    === createHmac('sha256', key).update(view).digest('hex'), "whole answer's hmac of a view");
}
// The stall limit on a body's reads (TimedReader, here with 200 ms for STALL_MS): reads that
// each come within the limit never fail, however long they take together, also after a pause
// with no read waiting; a read that waits past the limit fails with Stalled.
{
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  const slowReader = (delays) => {
    let i = 0;
    return { read: async () => (i < delays.length ? (await pause(delays[i++]), { value: new Uint8Array(1), done: false }) : { value: undefined, done: true }) };
  };
  for (const [what, delays, gapAfter, stalls] of [
    ['ten reads of 40 ms', [40, 40, 40, 40, 40, 40, 40, 40, 40, 40], -1, false],
    ['reads of 150 ms, 150 and 150', [150, 150, 150], -1, false],
    ['a read of 20 ms, a pause of 300 ms, a read of 150 ms', [20, 150], 0, false],
    ['a read of 600 ms', [600], -1, true],
    ['reads of 150 ms, then one of 600 ms', [150, 150, 600], -1, true],
  ]) {
    const r = new c.TimedReader(slowReader(delays), 200);
    let got = 'ended';
    try {
      for (let i = 0; ; i++) {
        if ((await r.read()).done) break;
        if (i === gapAfter) await pause(300);
      }
    } catch (e) {
      got = e instanceof c.Stalled ? 'stalled' : `failed: ${e}`;
    }
    r.stop();
    check(got === (stalls ? 'stalled' : 'ended'), `stall limit: ${what}: ${got}`);
  }
}
// The key check's vectors (docs/relay-protocol.md), for the default key.
const checkKey = c.checkKey(c.parseKey(c.DEFAULT_KEY));
check(c.hex(checkKey) === 'b652cd997f6b78ed70642c26e63fe83184955f04fb18d16b1cacdbfce1884ea2', 'key check key');
for (const [text, want] of [
  ['GET|http://example.org/|User-Agent: t\r\n', '420be86812c7acf7b4754c1963b1c3e061f045ea8f5a6192788781a28d2b19a7'],
  ['POST|http://example.org/up|Content-Length: 3\r\n|', '8580b47de15cdfefafc45e4d6a74134bb888e379ba5458fdbf35fd7c275d38a5'],
  ['HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi', '115a8b46110a74b3a2144d4ebbdda2d93773861c5cb585d97237c8804402d108'],
]) {
  check(c.hex(new c.HmacSha256(checkKey).update(new TextEncoder().encode(text)).digest()) === want,
    `key check of ${JSON.stringify(text)}`);
}
console.log(`${passed} passed, ${failed} failed, 0 skipped`);
process.exit(failed ? 1 : 0);
