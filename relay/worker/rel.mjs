// rel.mjs: a Sorvel relay as one ES module for platforms that run a JavaScript `fetch`
// handler (Workers-style platforms, and workerd, their open-source runtime). It takes the
// enciphered request that Sorvel posts, fetches the page from the origin with the platform's
// fetch and returns the origin's answer enciphered, streaming large bodies both ways.
//
// Settings are the platform's secrets and variables: USER and PASSWORD (Basic
// authentication, required), RANDKEY (the key text shared with Sorvel), and
// ALLOW_PRIVATE_TARGETS ("1" lifts the fence below; for tests only). See
// docs/deploying-a-relay.md. No dependencies; it keeps nothing between requests.

const NAME = 'rel.mjs';
const VERSION = '0.1.0';
// Answers up to this many plain bytes are held whole and sent with their length; larger
// ones stream, and their start character is the middle byte of the first HOLD bytes.
const HOLD = 1048576;
// The largest envelope head (target and header lines) the relay reads.
const MAX_HEAD = 16777216;
// An origin or client that sends nothing for this long is given up.
const STALL_MS = 60000;
const PROBE_URL = 'http://sorvel-probe.invalid/';
const DEFAULT_KEY = '34,82,81,98,41,97,31,68,80,34,6,23,38,52,81,86,68,55,93,43,52,65,93,46,95,69,8,54,55,37,'
  + '13,14,23,55,62,48,59,23,75,46,23,3,86,1,78,36,16,18,39,4,66,5,70,74,42,11,27,41,60,85,32,92,65,99,47,66,98,26,'
  + '33,19,64,10,96,48,87,11,95,51,63,89,72,71,77,50,57,89,49,62,90,62,75,52,91,89,32,72,34,41,87,72,41,18,39,81,87,'
  + '10,37,82,23,27,79,97,67,72,38,51,11,73,76,23,7,91,83,20,20,55,96,32';

// ---------------------------------------------------------------------------------------
// The relay cipher: a position-keyed XOR over 128 key bytes, an offset of 47 and a
// three-character escape ("~", "A".."P" for the high nibble, "z".."k" for the low one) for
// values below 32, "|" and "~".

const OFFSET = 47;
const MARKER = 0x7e; // "~"
const HIGH_BASE = 0x41; // "A"
const LOW_TOP = 0x7a; // "z"

// For every value x = byte XOR key byte: the cipher character of x + OFFSET, or 0 when it
// needs the escape.
const PLAIN_CODE = new Uint8Array(256);
for (let x = 0; x < 256; x++) {
  const v = (x + OFFSET) & 255;
  PLAIN_CODE[x] = v <= 31 || v === 0x7c || v === MARKER ? 0 : v;
}

// The 128 key bytes of a key text of 128 comma-separated integers, or null. A field is an
// optional run of blanks, an optional sign, then decimal digits or hexadecimal ones after
// "$", "x" or "0x"; it must fit 32 bits. Each entry keeps the low 8 bits.
function parseKey(text) {
  const fields = String(text).split(',');
  if (fields.length !== 128) return null;
  const table = new Uint8Array(128);
  for (let i = 0; i < 128; i++) {
    const m = /^ *([+-]?)(?:(\$|0[xX]|[xX])([0-9a-fA-F]+)|([0-9]+))$/.exec(fields[i]);
    if (!m) return null;
    const digits = (m[2] ? m[3] : m[4]).replace(/^0+/, '') || '0';
    if (digits.length > 10) return null;
    let v = parseInt(digits, m[2] ? 16 : 10);
    if (m[2]) {
      if (v > 0xffffffff) return null;
      if (v > 0x7fffffff) v -= 0x100000000;
    }
    if (m[1] === '-') v = -v;
    if (v < -2147483648 || v > 2147483647) return null;
    table[i] = v & 255;
  }
  return table;
}

// Encrypt of a text that arrives in pieces: the start character (a blank outside 32..127)
// is written first by the caller, then every piece's output.
class EncryptStream {
  constructor(start, table) {
    this.start = start < 32 || start > 127 ? 32 : start;
    this.key = table;
    this.pos = this.start & 127;
  }

  write(piece) {
    const n = piece.length;
    const out = new Uint8Array(3 * n);
    const key = this.key;
    let p = this.pos;
    let k = 0;
    for (let i = 0; i < n; i++) {
      const x = piece[i] ^ key[p];
      p = (p + 1) & 127;
      const c = PLAIN_CODE[x];
      if (c !== 0) {
        out[k++] = c;
      } else {
        const v = (x + OFFSET) & 255;
        out[k] = MARKER;
        out[k + 1] = HIGH_BASE + (v >> 4);
        out[k + 2] = LOW_TOP - (v & 15);
        k += 3;
      }
    }
    this.pos = p;
    return out.subarray(0, k);
  }
}

// The plain text of a cipher text that arrives in pieces, cut anywhere (inside an escape
// too), from key position keyPos, zero bytes kept. Control bytes are skipped; a marker in
// one of the last two places of the whole text stands for itself.
class DecryptStream {
  constructor(keyPos, table) {
    this.key = table;
    this.pos = keyPos & 127;
    this.held = new Uint8Array(0);
  }

  write(piece, last = false) {
    let t = piece;
    if (this.held.length) {
      t = new Uint8Array(this.held.length + piece.length);
      t.set(this.held);
      t.set(piece, this.held.length);
    }
    const n = t.length;
    const out = new Uint8Array(n);
    const key = this.key;
    let p = this.pos;
    let k = 0;
    let i = 0;
    for (; i < n; i++) {
      let v = t[i];
      if (v <= 31) continue;
      if (v === MARKER) {
        if (i + 2 < n) {
          v = (((t[i + 1] - HIGH_BASE) & 15) << 4) | ((LOW_TOP - t[i + 2]) & 15);
          i += 2;
        } else if (!last) {
          break; // wait for the next piece to tell whether it opens an escape
        }
      }
      out[k++] = ((v - OFFSET) & 255) ^ key[p];
      p = (p + 1) & 127;
    }
    this.held = i < n ? t.slice(i) : new Uint8Array(0);
    this.pos = p;
    return out.subarray(0, k);
  }

  finish() {
    return this.write(new Uint8Array(0), true);
  }
}

// Cipher text with its start character in front.
function encrypt(plain, start, table) {
  const e = new EncryptStream(start, table);
  const body = e.write(plain);
  const out = new Uint8Array(body.length + 1);
  out[0] = e.start;
  out.set(body, 1);
  return out;
}

function decrypt(text, keyPos, table) {
  return new DecryptStream(keyPos, table).write(text, true);
}

// The key start character of a plain answer: its byte at 1-based position L div 2 of the
// first HOLD bytes (L their length), or the blank for "|", a byte outside 32..127 or an
// answer shorter than two bytes.
function startChar(held) {
  const l = Math.min(held.length, HOLD);
  if (l < 2) return 32;
  const c = held[(l >> 1) - 1];
  return c === 0x7c || c < 32 || c > 127 ? 32 : c;
}

// ---------------------------------------------------------------------------------------
// Bytes and texts. Header lines and URLs travel as bytes; inside the module they are
// "binary strings" (one character per byte), which Headers and URL take as they are.

const latin1 = (bytes) => {
  let s = '';
  for (let i = 0; i < bytes.length; i += 8192) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
  return s;
};
const bytesOf = (text) => {
  const out = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i) & 255;
  return out;
};
const encoder = new TextEncoder();
const utf8 = (text) => encoder.encode(text);

function concat(pieces, total) {
  if (pieces.length === 1) return pieces[0];
  const out = new Uint8Array(total ?? pieces.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of pieces) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

const EMPTY = new Uint8Array(0);

// A growing byte buffer.
class Bytes {
  constructor() {
    this.buf = EMPTY;
    this.length = 0;
  }

  push(piece) {
    if (this.length + piece.length > this.buf.length) {
      const grown = new Uint8Array(Math.max(this.buf.length * 2, this.length + piece.length, 4096));
      grown.set(this.buf.subarray(0, this.length));
      this.buf = grown;
    }
    this.buf.set(piece, this.length);
    this.length += piece.length;
  }

  view(from = 0, to = this.length) {
    return this.buf.subarray(from, to);
  }

  // The bytes; the buffer starts empty again.
  take() {
    const out = this.buf.subarray(0, this.length);
    this.buf = EMPTY;
    this.length = 0;
    return out;
  }
}

// ---------------------------------------------------------------------------------------
// SHA-256 in plain JavaScript, incremental (WebCrypto's digest is neither incremental nor
// cheap per call: it was half the relay's processor time per small request here).

// Int32Array throughout: its elements stay small integers for the compiler, where those of
// a Uint32Array above 2^31 become floating-point numbers.
const SHA_K = new Int32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98,
  0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
  0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8,
  0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
  0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819,
  0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
  0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
  0xc67178f2,
]);
const SHA_IV = new Int32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab,
  0x5be0cd19]);
// The message schedule, shared: compress never yields, and the module runs on one thread.
const SHA_W = new Int32Array(64);

// One 64-byte block of b at `at` into the state h.
function compress(h, b, at) {
  const w = SHA_W;
  for (let i = 0; i < 16; i++) {
    const j = at + 4 * i;
    w[i] = (b[j] << 24) | (b[j + 1] << 16) | (b[j + 2] << 8) | b[j + 3];
  }
  for (let i = 16; i < 64; i++) {
    const x = w[i - 15];
    const y = w[i - 2];
    const s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
    const s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
    w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0;
  }
  let a = h[0]; let bb = h[1]; let c = h[2]; let d = h[3]; let e = h[4]; let f = h[5]; let g = h[6]; let k = h[7];
  for (let i = 0; i < 64; i++) {
    const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
    const t1 = (k + S1 + ((e & f) ^ (~e & g)) + SHA_K[i] + w[i]) | 0;
    const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
    const t2 = (S0 + ((a & bb) ^ (a & c) ^ (bb & c))) | 0;
    k = g; g = f; f = e; e = (d + t1) | 0; d = c; c = bb; bb = a; a = (t1 + t2) | 0;
  }
  h[0] = (h[0] + a) | 0; h[1] = (h[1] + bb) | 0; h[2] = (h[2] + c) | 0; h[3] = (h[3] + d) | 0;
  h[4] = (h[4] + e) | 0; h[5] = (h[5] + f) | 0; h[6] = (h[6] + g) | 0; h[7] = (h[7] + k) | 0;
}

class Sha256 {
  // `from`: a Sha256 whose state (after whole blocks only) this one starts from.
  constructor(from = null) {
    this.h = from ? from.h.slice() : SHA_IV.slice();
    this.block = new Uint8Array(64);
    this.used = 0;
    this.bytes = from ? from.bytes : 0;
  }

  update(bytes) {
    let i = 0;
    const n = bytes.length;
    this.bytes += n;
    if (this.used) {
      const take = Math.min(64 - this.used, n);
      this.block.set(bytes.subarray(0, take), this.used);
      this.used += take;
      i = take;
      if (this.used < 64) return this;
      compress(this.h, this.block, 0);
      this.used = 0;
    }
    for (; i + 64 <= n; i += 64) compress(this.h, bytes, i);
    if (i < n) {
      this.block.set(bytes.subarray(i), 0);
      this.used = n - i;
    }
    return this;
  }

  digest() {
    const n = this.bytes;
    const pad = new Uint8Array((this.used < 56 ? 56 : 120) - this.used + 8);
    pad[0] = 0x80;
    // The length in bits, big-endian, in the last 8 bytes (n * 8 stays below 2^53).
    const high = Math.floor(n / 0x20000000);
    const low = (n * 8) >>> 0;
    const e = pad.length;
    pad[e - 8] = high >>> 24; pad[e - 7] = high >>> 16; pad[e - 6] = high >>> 8; pad[e - 5] = high;
    pad[e - 4] = low >>> 24; pad[e - 3] = low >>> 16; pad[e - 2] = low >>> 8; pad[e - 1] = low;
    this.update(pad);
    const out = new Uint8Array(32);
    for (let i = 0; i < 8; i++) {
      const v = this.h[i];
      out[4 * i] = v >>> 24; out[4 * i + 1] = v >>> 16; out[4 * i + 2] = v >>> 8; out[4 * i + 3] = v;
    }
    return out;
  }
}

const sha256 = (bytes) => new Sha256().update(bytes).digest();

// The two padded key blocks of an HMAC-SHA-256 key, hashed once: every message under the
// same key starts from these states.
class HmacKey {
  constructor(key) {
    const k = key.length > 64 ? sha256(key) : key;
    const block = new Uint8Array(64);
    block.set(k);
    this.innerBlock = block.map((b) => b ^ 0x36);
    this.inner = new Sha256().update(this.innerBlock);
    this.outer = new Sha256().update(block.map((b) => b ^ 0x5c));
  }
}

// HMAC-SHA-256 over a text that arrives in pieces (RFC 2104), on the module's Sha256. `key`:
// the key bytes, or an HmacKey.
class HmacSha256 {
  constructor(key) {
    this.key = key instanceof HmacKey ? key : new HmacKey(key);
    this.inner = new Sha256(this.key.inner);
  }

  update(bytes) {
    this.inner.update(bytes);
    return this;
  }

  digest() {
    return new Sha256(this.key.outer).update(this.inner.digest()).digest();
  }
}

// ---------------------------------------------------------------------------------------
// The key check (docs/relay-protocol.md): an HMAC-SHA-256 keyed by SHA-256 of a label and the
// 128 key bytes, of the envelope's head (request header X-Sorvel-Check) and of the plain
// answer (the trailer "sorvel-check:" HEX CR LF after the closing "|").

const CHECK_LABEL = utf8('sorvel-keycheck-v1');

function checkKey(table) {
  const both = new Uint8Array(CHECK_LABEL.length + 128);
  both.set(CHECK_LABEL);
  both.set(table, CHECK_LABEL.length);
  return sha256(both);
}

const HEX = Array.from({ length: 256 }, (_, b) => b.toString(16).padStart(2, '0'));
const hex = (bytes) => {
  let s = '';
  for (let i = 0; i < bytes.length; i++) s += HEX[bytes[i]];
  return s;
};

// Whether the X-Sorvel-Check value names the check `want` (lower-case hex), letter case aside;
// the time taken does not tell how much agrees.
function sameCheck(given, want) {
  const g = given.trim().toLowerCase();
  let diff = g.length ^ want.length;
  for (let i = 0; i < want.length; i++) diff |= want.charCodeAt(i) ^ (g.charCodeAt(i) || 0);
  return diff === 0;
}

// The key check key for the platform's HMAC (WebCrypto), or null where it has none. An
// answer held whole is signed with it in one call: several times faster than the module's
// own SHA-256 from a few KiB on, which matters under a platform's limit on processor time.
function nativeHmacKey(bytes) {
  const subtle = typeof crypto === 'object' && crypto !== null ? crypto.subtle : undefined;
  if (!subtle) return Promise.resolve(null);
  return subtle.importKey('raw', bytes, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']).catch(() => null);
}

// The HMAC of a whole plain answer: the platform's when it has one, else `mac`'s (an
// HmacSha256 that has taken nothing yet).
async function heldCheck(held, mac, nativeKey) {
  const key = nativeKey ? await nativeKey : null;
  if (key) {
    try {
      return new Uint8Array(await crypto.subtle.sign('HMAC', key, held));
    } catch {
      // the module's own below
    }
  }
  return mac.update(held).digest();
}

// The HMAC of a streamed answer with the inner hash, over every byte, done by the platform's
// digest stream (workerd's crypto.DigestStream) and the outer one, over 32 bytes, by the
// module's SHA-256; null where the platform has no digest stream.
function streamCheck(key) {
  if (typeof crypto !== 'object' || crypto === null || typeof crypto.DigestStream !== 'function') return null;
  try {
    const stream = new crypto.DigestStream('SHA-256');
    const writer = stream.getWriter();
    const first = writer.write(key.innerBlock.slice());
    return {
      update: async (bytes) => {
        await first;
        await writer.write(bytes);
      },
      async digest() {
        await first;
        await writer.close();
        return new Sha256(key.outer).update(new Uint8Array(await stream.digest)).digest();
      },
    };
  } catch {
    return null;
  }
}

// ---------------------------------------------------------------------------------------
// Header lines.

const HOP_BY_HOP = ['connection', 'keep-alive', 'proxy-authenticate', 'proxy-authorization', 'proxy-connection',
  'te', 'trailer', 'transfer-encoding', 'upgrade'];

// [name, value] of a "name: value" line, or null when the line is not one (a control byte
// other than the tab would smuggle a second line).
function splitHeader(line) {
  const m = /^([!#$%&'*+\-.^_`|~0-9A-Za-z]+):([^\x00-\x08\x0a-\x1f\x7f]*)$/.exec(line);
  return m ? [m[1], m[2].replace(/^[ \t]+|[ \t]+$/g, '')] : null;
}

// The names filterHeaders drops: the hop-by-hop ones and `extra` (lower case).
const dropSet = (extra) => new Set([...HOP_BY_HOP, ...extra]);
const REQUEST_DROPPED = dropSet(['host', 'content-length', 'expect']);
const ANSWER_DROPPED = dropSet(['content-length']);

// Drops the names in `dropped` and those that Connection and Proxy-Connection list. Takes and
// gives [name, value] pairs.
function filterHeaders(pairs, dropped) {
  let listed = null;
  for (const [name, value] of pairs) {
    const lower = name.toLowerCase();
    if (lower === 'connection' || lower === 'proxy-connection') {
      for (const token of value.split(',')) {
        const t = token.trim().toLowerCase();
        if (t) (listed ??= new Set()).add(t);
      }
    }
  }
  return pairs.filter(([name]) => {
    const lower = name.toLowerCase();
    return !dropped.has(lower) && !(listed && listed.has(lower));
  });
}

// ---------------------------------------------------------------------------------------
// The fence: targets a relay on a public server must not fetch from. The module judges IP
// literals and the names that always mean this machine; a name that resolves elsewhere is the
// platform's egress rules to judge (the module cannot resolve names itself).

// The IANA special-purpose blocks whose "Globally Reachable" is not True, multicast and the
// deprecated site-local block, with the reachable exceptions inside them: [prefix, reachable,
// name]. The most specific block holding an address decides.
const V4_BLOCKS = [
  ['0.0.0.0/8', false, '"this network"'], ['10.0.0.0/8', false, 'private-use'],
  ['100.64.0.0/10', false, 'shared address space'], ['127.0.0.0/8', false, 'loopback'],
  ['169.254.0.0/16', false, 'link-local'], ['172.16.0.0/12', false, 'private-use'],
  ['192.0.0.0/24', false, 'IETF protocol assignments'], ['192.0.0.9/32', true, 'port control protocol anycast'],
  ['192.0.0.10/32', true, 'TURN anycast'], ['192.0.2.0/24', false, 'documentation (TEST-NET-1)'],
  ['192.88.99.0/24', false, 'deprecated 6to4 relay anycast'], ['192.168.0.0/16', false, 'private-use'],
  ['198.18.0.0/15', false, 'benchmarking'], ['198.51.100.0/24', false, 'documentation (TEST-NET-2)'],
  ['203.0.113.0/24', false, 'documentation (TEST-NET-3)'], ['224.0.0.0/4', false, 'multicast'],
  ['240.0.0.0/4', false, 'reserved'], ['255.255.255.255/32', false, 'limited broadcast'],
];
const V6_BLOCKS = [
  ['::/128', false, 'unspecified'], ['::1/128', false, 'loopback'],
  ['64:ff9b:1::/48', false, 'local-use IPv4/IPv6 translation'], ['100::/64', false, 'discard-only'],
  ['100:0:0:1::/64', false, 'dummy prefix'], ['2001::/23', false, 'IETF protocol assignments'],
  ['2001::/32', false, 'Teredo'], ['2001:1::1/128', true, 'port control protocol anycast'],
  ['2001:1::2/128', true, 'TURN anycast'], ['2001:1::3/128', true, 'DNS-SD service registration protocol anycast'],
  ['2001:2::/48', false, 'benchmarking'], ['2001:3::/32', true, 'AMT'], ['2001:4:112::/48', true, 'AS112-v6'],
  ['2001:10::/28', false, 'deprecated ORCHID'], ['2001:20::/28', true, 'ORCHIDv2'],
  ['2001:30::/28', true, 'drone remote ID entity tags'], ['2001:db8::/32', false, 'documentation'],
  ['3fff::/20', false, 'documentation'], ['5f00::/16', false, 'segment routing SIDs'],
  ['fc00::/7', false, 'unique-local'], ['fe80::/10', false, 'link-local'],
  ['fec0::/10', false, 'site-local (deprecated)'], ['ff00::/8', false, 'multicast'],
];
// The Fetch standard's bad ports.
const BAD_PORTS = new Set([0, 1, 7, 9, 11, 13, 15, 17, 19, 20, 21, 22, 23, 25, 37, 42, 43, 53, 69, 77, 79, 87, 95,
  101, 102, 103, 104, 109, 110, 111, 113, 115, 117, 119, 123, 135, 137, 139, 143, 161, 179, 389, 427, 465, 512,
  513, 514, 515, 526, 530, 531, 532, 540, 548, 554, 556, 563, 587, 601, 636, 989, 990, 993, 995, 1719, 1720, 1723,
  2049, 3659, 4045, 4190, 5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080]);

// The bytes of a dotted IPv4 address, or null.
function parseV4(text) {
  const parts = text.split('.');
  if (parts.length !== 4) return null;
  const out = new Uint8Array(4);
  for (let i = 0; i < 4; i++) {
    if (!/^[0-9]{1,3}$/.test(parts[i]) || +parts[i] > 255) return null;
    out[i] = +parts[i];
  }
  return out;
}

// The 16 bytes of an IPv6 address text (hex groups, one "::", an optional dotted tail), or null.
function parseV6(text) {
  let groups = [];
  const halves = text.split('::');
  if (halves.length > 2) return null;
  const read = (half) => {
    if (half === '') return [];
    const out = [];
    const parts = half.split(':');
    for (let i = 0; i < parts.length; i++) {
      if (i === parts.length - 1 && parts[i].includes('.')) {
        const v4 = parseV4(parts[i]);
        if (!v4) return null;
        out.push((v4[0] << 8) | v4[1], (v4[2] << 8) | v4[3]);
      } else if (/^[0-9a-fA-F]{1,4}$/.test(parts[i])) {
        out.push(parseInt(parts[i], 16));
      } else {
        return null;
      }
    }
    return out;
  };
  const head = read(halves[0]);
  const tail = halves.length === 2 ? read(halves[1]) : [];
  if (!head || !tail) return null;
  if (halves.length === 2) {
    if (head.length + tail.length > 7) return null;
    groups = [...head, ...new Array(8 - head.length - tail.length).fill(0), ...tail];
  } else {
    if (head.length !== 8) return null;
    groups = head;
  }
  const out = new Uint8Array(16);
  groups.forEach((g, i) => {
    out[2 * i] = g >> 8;
    out[2 * i + 1] = g & 255;
  });
  return out;
}

const compile = (blocks, parse) => blocks.map(([prefix, reachable, name]) => {
  const [address, bits] = prefix.split('/');
  return { bytes: parse(address), bits: +bits, reachable, name, prefix };
});
const V4_TABLE = compile(V4_BLOCKS, parseV4);
const V6_TABLE = compile(V6_BLOCKS, parseV6);

function within(address, block) {
  const whole = block.bits >> 3;
  for (let i = 0; i < whole; i++) if (address[i] !== block.bytes[i]) return false;
  const rest = block.bits & 7;
  if (rest === 0) return true;
  const mask = (0xff << (8 - rest)) & 0xff;
  return (address[whole] & mask) === (block.bytes[whole] & mask);
}

function judge(address, table) {
  let best = null;
  for (const b of table) if (within(address, b) && (!best || b.bits > best.bits)) best = b;
  return !best || best.reachable ? '' : `${best.name} ${best.prefix}`;
}

// Why the relay refuses this address (bytes, 4 or 16), or the empty text when it may fetch.
// The IPv4 address that an IPv4-mapped, NAT64 or 6to4 address holds is judged instead.
function addressRefusal(a) {
  if (a.length === 4) return judge(a, V4_TABLE);
  const embedded = (kind, v4) => {
    const why = judge(v4, V4_TABLE);
    return why ? `${kind} address of ${v4.join('.')}, ${why}` : '';
  };
  const zeros = (from, to) => a.subarray(from, to).every((b) => b === 0);
  if (zeros(0, 10) && a[10] === 0xff && a[11] === 0xff) return embedded('IPv4-mapped', a.subarray(12));
  if (a[0] === 0 && a[1] === 0x64 && a[2] === 0xff && a[3] === 0x9b && zeros(4, 12)) {
    return embedded('NAT64', a.subarray(12));
  }
  if (a[0] === 0x20 && a[1] === 0x02) return embedded('6to4', a.subarray(2, 6));
  const why = judge(a, V6_TABLE);
  return why || ((a[0] & 0xe0) !== 0x20 ? 'outside the global unicast block 2000::/3' : '');
}

// Why the relay refuses the target of a parsed URL, or the empty text.
function fenceRefusal(url) {
  const port = url.port === '' ? (url.protocol === 'https:' ? 443 : 80) : +url.port;
  const host = url.hostname.toLowerCase();
  let address = null;
  if (host.startsWith('[')) address = parseV6(host.slice(1, -1));
  else address = parseV4(host);
  if (address) {
    const why = addressRefusal(address);
    if (why) return `the target address ${host} is not a public address (${why})`;
  } else if (host === 'localhost' || host.endsWith('.localhost') || host === 'localhost.') {
    return `the target ${host} is this machine`;
  }
  if (BAD_PORTS.has(port)) return `the target port ${port} is one that browsers never fetch from`;
  return '';
}

// ---------------------------------------------------------------------------------------
// Answers.

// An answer of the relay's own, as plain bytes.
function ownAnswer(status, reason, text) {
  const body = utf8(`${NAME}: ${text}\n`);
  return concat([utf8(`HTTP/1.1 ${status} ${reason}\r\nContent-Type: text/plain; charset=utf-8\r\n`
    + `Content-Length: ${body.length}\r\n\r\n`), body]);
}

const badGateway = (text) => ownAnswer(502, 'Bad Gateway', text);

function probeAnswer() {
  const body = `sorvel-probe ok ${NAME} ${VERSION}\n`;
  return utf8(`HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: ${body.length}\r\n\r\n${body}`);
}

// An answer of the relay's own web server, in plain text (never holding "|").
function plainExit(status, text, headers = {}) {
  return new Response(`${NAME}: ${text}\n`, { status, headers: { 'Content-Type': 'text/plain', ...headers } });
}

// The enciphered answer towards the proxy: "|", start character, cipher text, and the
// closing "|" once the plain answer is complete. Nothing goes out before HOLD plain bytes are
// held or the answer is complete, so that the start character is the held text's middle;
// a complete answer of up to HOLD bytes goes out whole, with its length. `response` resolves
// with the Response to give the platform as soon as that is decided.
class Answer {
  // `check`: the key check's HmacKey; `nativeCheck`: a promise of the same key for the
  // platform's HMAC, or of null.
  constructor(table, check, nativeCheck = null) {
    this.nativeCheck = nativeCheck;
    this.table = table;
    this.mac = new HmacSha256(check);
    this.held = new Bytes();
    this.enc = null;
    this.writer = null;
    this.response = new Promise((resolve) => {
      this.resolve = resolve;
    });
  }

  started() {
    return this.enc !== null;
  }

  // Drops what is held, before anything was sent (for an answer of the relay's own).
  discard() {
    this.held = new Bytes();
  }

  async write(plain) {
    if (this.enc) {
      if (plain.length) {
        // Enciphered before it is hashed: the digest stream may take the bytes over.
        await this.writer.write(this.enc.write(plain));
        await this.mac.update(plain);
      }
      return;
    }
    this.held.push(plain);
    if (this.held.length >= HOLD) await this.begin();
  }

  async begin() {
    const held = this.held.take();
    this.mac = streamCheck(this.mac.key) ?? this.mac;
    this.enc = new EncryptStream(startChar(held), this.table);
    const { readable, writable } = new TransformStream();
    this.writer = writable.getWriter();
    this.resolve(new Response(readable, { headers: { 'Content-Type': 'text/plain' } }));
    const cipher = this.enc.write(held);
    const first = new Uint8Array(cipher.length + 2);
    first[0] = 0x7c;
    first[1] = this.enc.start;
    first.set(cipher, 2);
    await this.writer.write(first);
    await this.mac.update(held);
  }

  // The plain answer is complete: the closing "|" and the key check of the plain answer.
  async finish() {
    if (!this.enc) {
      const held = this.held.take();
      const cipher = encrypt(held, startChar(held), this.table);
      const trailer = utf8(`|sorvel-check:${hex(await heldCheck(held, this.mac, this.nativeCheck))}\r\n`);
      const body = new Uint8Array(cipher.length + 1 + trailer.length);
      body[0] = 0x7c;
      body.set(cipher, 1);
      body.set(trailer, cipher.length + 1);
      this.resolve(new Response(body, { headers: { 'Content-Type': 'text/plain' } }));
      return;
    }
    await this.writer.write(utf8(`|sorvel-check:${hex(await this.mac.digest())}\r\n`));
    await this.writer.close();
  }

  // The origin broke off after the answer began: it ends without its closing "|".
  async breakOff() {
    try {
      await this.writer.close();
    } catch {
      // the client went away already
    }
  }
}

// ---------------------------------------------------------------------------------------
// Streams with a limit on silence.

class Stalled extends Error {}

// The reads of one body, each failing with Stalled when it brings nothing for STALL_MS. One
// timer serves all of them (a timer and a race per read were a twentieth of the relay's time
// per small request): when it comes due while a read waits, it fails that read if the read
// began STALL_MS ago, else it waits for the rest of that time.
class TimedReader {
  // `ms`: the limit, STALL_MS but in tests.
  constructor(reader, ms = STALL_MS) {
    this.reader = reader;
    this.ms = ms;
    this.began = 0;
    this.fail = null; // rejects the waiting read
    this.timer = null;
  }

  read() {
    return new Promise((resolve, reject) => {
      this.began = Date.now();
      this.fail = reject;
      if (this.timer === null) this.arm(this.ms);
      this.reader.read().then((r) => {
        this.fail = null;
        if (r.done) this.stop();
        resolve(r);
      }, (e) => {
        this.fail = null;
        this.stop();
        reject(e);
      });
    });
  }

  arm(ms) {
    this.timer = setTimeout(() => {
      this.timer = null;
      if (!this.fail) return; // no read waits: the next one arms it again
      const waited = Date.now() - this.began;
      if (waited < this.ms) {
        this.arm(this.ms - waited);
        return;
      }
      const fail = this.fail;
      this.fail = null;
      fail(new Stalled('no progress for 60 s'));
    }, ms);
  }

  stop() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}

// A body of up to SMALL bytes whose length its head declares is read in one call, which costs
// the platform a fraction of reading it piece by piece; it must then arrive whole within
// STALL_MS (some 1 KiB/s at the least, where a larger body only has to keep moving).
const SMALL = 65536;

// A reader of `message`'s body (a Request or Response): its declared length, when that is
// SMALL or less, read in one piece; otherwise the body's own reader.
function bodyReader(message, declared) {
  if (declared < 0 || declared > SMALL) return message.body.getReader();
  let read = false;
  return {
    async read() {
      if (read) return { value: undefined, done: true };
      read = true;
      return { value: new Uint8Array(await message.arrayBuffer()), done: false };
    },
  };
}

const asBytes = (value) => (value instanceof Uint8Array ? value : new Uint8Array(value));

// ---------------------------------------------------------------------------------------
// The envelope: METHOD "|" URL "|" header block (the bodyless form), or METHOD "|" URL "|"
// header block "|" body (the body form, which a POST always takes). The header block is a run
// of CR LF-ended lines; in the body form it ends at the first "|" that begins a line.

const METHODS = ['GET', 'POST', 'HEAD', 'PUT', 'PATCH', 'DELETE', 'OPTIONS'];

class BadEnvelope extends Error {}

// Reads the request body's envelope head. Returns { method, url, lines, body, rest, bodyForm }:
// `body` the plain body bytes read so far, `rest` null when the request body ended, else a
// function that gives the next plain piece (null at the end).
class KeyMismatch extends Error {}

// `check`: the request's X-Sorvel-Check value (null without one), verified against the head
// as soon as the head is there, before any more of the body is read (KeyMismatch).
async function readEnvelope(request, table, checkKeyBytes, check) {
  const verify = (head) => {
    if (check !== null && !sameCheck(check, hex(new HmacSha256(checkKeyBytes).update(head).digest()))) {
      throw new KeyMismatch();
    }
  };
  if (!request.body) throw new BadEnvelope();
  const cl = request.headers.get('content-length');
  const reader = new TimedReader(bodyReader(request, cl !== null && /^[0-9]{1,15}$/.test(cl) ? Number(cl) : -1));
  let dec = null;
  let ended = false;
  const next = async () => {
    while (!ended) {
      const { value, done } = await reader.read();
      if (done) {
        ended = true;
        return dec ? dec.finish() : null;
      }
      let piece = asBytes(value);
      if (!piece.length) continue;
      if (!dec) {
        if (piece[0] < 32 || piece[0] > 127) throw new BadEnvelope();
        dec = new DecryptStream(piece[0], table);
        piece = piece.subarray(1);
      }
      return dec.write(piece);
    }
    return null;
  };
  const plain = new Bytes();
  let method = null;
  let urlEnd = -1;
  let scan = -1; // where the next header line starts
  for (;;) {
    const piece = await next();
    if (piece === null && !dec) throw new BadEnvelope();
    if (piece) plain.push(piece);
    const p = plain.view();
    if (method === null) {
      // The longest name, "OPTIONS|", is 8 bytes.
      const bar = p.subarray(0, 9).indexOf(0x7c);
      if (bar >= 0) {
        method = latin1(p.subarray(0, bar));
        if (!METHODS.includes(method)) throw new BadEnvelope();
      } else if (p.length >= 9) {
        throw new BadEnvelope();
      }
    }
    if (method && urlEnd < 0) {
      urlEnd = p.indexOf(0x7c, method.length + 1);
      if (urlEnd >= 0) scan = urlEnd + 1;
    }
    // Any method may come in the body form; a "|" at a line start says it does.
    if (method && urlEnd >= 0) {
      for (;;) {
        if (scan < p.length && p[scan] === 0x7c) {
          verify(p.subarray(0, scan + 1));
          // A body of up to HOLD bytes is read whole, so that it goes on with its real length.
          const body = new Bytes();
          body.push(p.subarray(scan + 1));
          while (!ended && body.length <= HOLD) {
            const more = await next();
            if (more) body.push(more);
          }
          return {
            method, url: latin1(p.subarray(method.length + 1, urlEnd)),
            lines: blockLines(p.subarray(urlEnd + 1, scan)), body: body.take(), rest: ended ? null : next,
            bodyForm: true,
          };
        }
        const eol = indexOfCrLf(p, scan);
        if (eol < 0) break;
        scan = eol + 2;
      }
    }
    if (ended) {
      if (!method || method === 'POST' || urlEnd < 0) throw new BadEnvelope();
      const block = p.subarray(urlEnd + 1);
      if (block.length && !(block[block.length - 2] === 13 && block[block.length - 1] === 10)) throw new BadEnvelope();
      verify(p);
      return {
        method, url: latin1(p.subarray(method.length + 1, urlEnd)), lines: blockLines(block),
        body: new Uint8Array(0), rest: null, bodyForm: false,
      };
    }
    if (plain.length > MAX_HEAD) throw new BadEnvelope();
  }
}

function indexOfCrLf(p, from) {
  for (let i = p.indexOf(13, from); i >= 0 && i + 1 < p.length; i = p.indexOf(13, i + 1)) {
    if (p[i + 1] === 10) return i;
  }
  return -1;
}

// The lines of a header block (each ended by CR LF), as binary strings.
function blockLines(block) {
  const text = latin1(block);
  return text === '' ? [] : text.slice(0, -2).split('\r\n');
}

// ---------------------------------------------------------------------------------------
// The fetch from the origin.

// Parses the target; returns a URL or a reason text.
function parseTarget(text) {
  const m = /^([A-Za-z][A-Za-z0-9+.-]*):\/\//.exec(text);
  if (!m) return 'the target is not an absolute http URL';
  const scheme = m[1].toLowerCase();
  if (scheme !== 'http' && scheme !== 'https') {
    return `the URL scheme "${m[1]}" is not fetched; the relay fetches http and https URLs only`;
  }
  // Bytes the URL parser would drop or change silently would make the fence judge another
  // target than the one fetched.
  if (/[\x00-\x20\x7f-\xff\\]/.test(text)) return 'the target URL holds bytes that a URL cannot hold';
  let url;
  try {
    url = new URL(text);
  } catch {
    return 'the target URL has no valid host';
  }
  if (url.username || url.password || text.slice(m[0].length).split(/[/?#]/)[0].includes('@')) {
    return 'the target URL holds credentials, which the relay does not send';
  }
  return url;
}

// The body length an origin's head declares: its Content-Length when that is digits only
// and the same in every line; -1 without one; null when its framing conflicts.
function declaredLength(headers) {
  const cl = headers.get('content-length');
  if (cl === null) return -1;
  const values = new Set(cl.split(',').map((v) => v.trim()));
  if (values.size !== 1 || headers.get('transfer-encoding') !== null) return null;
  const [v] = values;
  return /^[0-9]{1,15}$/.test(v) ? Number(v) : null;
}

// The origin's header lines that go into the answer.
function answerLines(headers) {
  const pairs = [];
  let cookies = false;
  for (const [name, value] of headers) {
    if (name.toLowerCase() === 'set-cookie') {
      if (cookies) continue;
      cookies = true;
      const all = typeof headers.getSetCookie === 'function' ? headers.getSetCookie() : [value];
      for (const c of all) pairs.push([name, c]);
      continue;
    }
    pairs.push([name, value]);
  }
  return filterHeaders(pairs, ANSWER_DROPPED);
}

const noBody = (status) => (status >= 100 && status < 200) || status === 204 || status === 304;

// Sends the request's body on to the origin as it is deciphered: the declared length when
// the browser gave one (the origin sees a Content-Length), else chunked.
function uploadBody(env, declared) {
  const { readable, writable } = declared >= 0 ? new FixedLengthStream(declared) : new TransformStream();
  const writer = writable.getWriter();
  const pump = (async () => {
    let sent = 0;
    const send = async (piece) => {
      if (declared >= 0) piece = piece.subarray(0, Math.max(0, declared - sent));
      if (piece.length) await writer.write(piece);
      sent += piece.length;
    };
    try {
      await send(env.body);
      for (let piece = await env.rest(); piece !== null; piece = await env.rest()) await send(piece);
      await writer.close();
    } catch (e) {
      await writer.abort(e).catch(() => {});
    }
  })();
  return { readable, pump };
}

// Fetches the target into `answer`; returns the relay's own answer (plain bytes) when the
// fetch failed before the answer began, or null.
async function fetchOrigin(config, answer, env) {
  const url = parseTarget(env.url);
  if (typeof url === 'string') return badGateway(url);
  if (!config.allowPrivate) {
    const why = fenceRefusal(url);
    if (why) {
      return ownAnswer(403, 'Forbidden', `${why}; the relay does not fetch from such targets unless `
        + 'ALLOW_PRIVATE_TARGETS is set');
    }
  }
  const pairs = filterHeaders(env.lines.map(splitHeader).filter((p) => p !== null), REQUEST_DROPPED);
  const headers = new Headers();
  for (const [name, value] of pairs) headers.append(name, value);
  const init = { method: env.method, headers, redirect: 'manual', encodeResponseBody: 'manual' };
  const abort = new AbortController();
  init.signal = abort.signal;
  let upload = null;
  // The body form sends its body with the method it names; the platform's fetch cannot send
  // one with GET or HEAD, so theirs is dropped (Sorvel never sends such an envelope).
  if (env.bodyForm && env.method !== 'GET' && env.method !== 'HEAD') {
    if (env.rest === null) {
      init.body = env.body;
    } else {
      let declared = -1;
      for (const line of env.lines) {
        const h = splitHeader(line);
        if (h && h[0].toLowerCase() === 'content-length' && /^[0-9]{1,15}$/.test(h[1])) declared = Number(h[1]);
      }
      upload = uploadBody(env, declared);
      init.body = upload.readable;
    }
  }
  let response;
  let timer;
  try {
    const stall = new Promise((_, reject) => {
      timer = setTimeout(() => {
        abort.abort();
        reject(new Stalled());
      }, STALL_MS);
    });
    response = await Promise.race([fetch(url.href, init), stall]);
  } catch (e) {
    if (e instanceof Stalled) return badGateway('the origin did not answer in time');
    return badGateway(`cannot fetch from the origin: ${e && e.message ? e.message : e}`);
  } finally {
    clearTimeout(timer);
  }
  if (response.status < 200) {
    // The platform's fetch ends the answer at an interim one; passing that on as the answer
    // would leave the browser without the real one.
    abort.abort();
    return badGateway(`the origin sent an interim answer (${response.status}), past which the platform's fetch `
      + 'does not read');
  }
  const lines = answerLines(response.headers);
  const length = declaredLength(response.headers);
  if (length === null) {
    abort.abort();
    return badGateway("the origin's answer head has conflicting framing");
  }
  let head = `HTTP/1.1 ${response.status} ${response.statusText}\r\n`;
  for (const [name, value] of lines) head += `${name}: ${value}\r\n`;
  const reader = response.body ? new TimedReader(bodyReader(response, length)) : null;
  // Framing: "length" (the origin's), "none" (no body), "hold" (up to HOLD bytes, then
  // "chunked").
  let mode;
  if (env.method === 'HEAD') {
    // The head alone, with the length of the body a GET would get.
    mode = 'none';
    await answer.write(bytesOf(length >= 0 ? `${head}Content-Length: ${length}\r\n\r\n` : `${head}\r\n`));
  } else if (noBody(response.status)) {
    mode = 'none';
    await answer.write(bytesOf(head + '\r\n'));
  } else if (length >= 0) {
    mode = 'length';
    await answer.write(bytesOf(`${head}Content-Length: ${length}\r\n\r\n`));
  } else {
    mode = 'hold';
  }
  const held = [];
  let heldBytes = 0;
  let received = 0;
  try {
    while (reader && mode !== 'none') {
      const { value, done } = await reader.read();
      if (done) break;
      const piece = asBytes(value);
      received += piece.length;
      if (mode === 'length') {
        if (received > length) throw new Error('the origin sent more than its Content-Length');
        await answer.write(piece);
      } else if (mode === 'chunked') {
        if (piece.length) await answer.write(chunk(piece));
      } else {
        held.push(piece);
        heldBytes += piece.length;
        if (heldBytes > HOLD) {
          mode = 'chunked';
          await answer.write(bytesOf(`${head}Transfer-Encoding: chunked\r\n\r\n`));
          await answer.write(chunk(concat(held, heldBytes)));
          held.length = 0;
        }
      }
    }
    if (mode === 'length' && received < length) throw new Error('the origin broke off before its Content-Length');
  } catch (e) {
    abort.abort();
    if (upload) upload.pump.catch(() => {});
    if (answer.started()) {
      await answer.breakOff();
      return null;
    }
    answer.discard();
    return badGateway(e instanceof Stalled ? 'the origin stopped sending for 60 s'
      : `the origin broke off its answer: ${e && e.message ? e.message : e}`);
  }
  if (mode === 'hold') {
    await answer.write(bytesOf(`${head}Content-Length: ${heldBytes}\r\n\r\n`));
    await answer.write(concat(held, heldBytes));
  } else if (mode === 'chunked') {
    await answer.write(bytesOf('0\r\n\r\n'));
  }
  await answer.finish();
  return null;
}

function chunk(bytes) {
  const size = bytesOf(`${bytes.length.toString(16)}\r\n`);
  return concat([size, bytes, bytesOf('\r\n')]);
}

// ---------------------------------------------------------------------------------------
// One relay request.

// Whether the request carries the relay's user name and password. Comparing digests keeps
// the time independent of where, and whether, the texts differ.
function authorized(request, config) {
  const m = /^\s*basic\s+([A-Za-z0-9+/=]+)\s*$/i.exec(request.headers.get('authorization') || '');
  let given = null;
  try {
    given = m ? bytesOf(atob(m[1])) : null;
  } catch {
    given = null;
  }
  if (given === null) return false;
  const a = sha256(given);
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a[i] ^ config.credentials[i];
  return diff === 0;
}

// The settings of the bindings, kept while they stay the same (they change only with a new
// deployment), so that a request does not parse the key again.
let lastConfig = null;

function loadConfig(env) {
  const text = (v) => (typeof v === 'string' ? v : '');
  const key = text(env.RANDKEY).trim();
  const user = text(env.USER);
  const password = text(env.PASSWORD);
  const allow = text(env.ALLOW_PRIVATE_TARGETS).trim().toLowerCase();
  const c = lastConfig;
  if (c && c.key === key && c.user === user && c.password === password && c.allow === allow) return c;
  const fresh = {
    key, user, password, allow,
    table: parseKey(key === '' ? DEFAULT_KEY : key),
    credentials: sha256(utf8(`${user}:${password}`)),
    check: null,
    allowPrivate: ['1', 'true', 'yes'].includes(allow),
  };
  if (fresh.table) {
    const bytes = checkKey(fresh.table);
    fresh.check = new HmacKey(bytes);
    fresh.nativeCheck = nativeHmacKey(bytes);
  }
  lastConfig = fresh;
  return fresh;
}

async function relay(request, env, ctx) {
  const config = loadConfig(env);
  if (config.table === null) {
    return plainExit(500, 'RANDKEY is not 128 integers separated by commas; the relay does not start');
  }
  if (config.user === '' || config.password === '') {
    return plainExit(500, 'USER and PASSWORD are not set; the relay requires them (see docs/deploying-a-relay.md)');
  }
  if (!authorized(request, config)) {
    return plainExit(401, 'the relay requires its user name and password',
      { 'WWW-Authenticate': 'Basic realm="sorvel relay", charset="UTF-8"' });
  }
  if (request.method !== 'POST') return plainExit(405, 'the relay takes POST requests only', { Allow: 'POST' });
  let envelope;
  try {
    envelope = await readEnvelope(request, config.table, config.check, request.headers.get('x-sorvel-check'));
  } catch (e) {
    if (e instanceof KeyMismatch) {
      return plainExit(400, 'key mismatch: the request was enciphered with another RandKey (or changed on the way)');
    }
    if (e instanceof Stalled) return plainExit(408, 'the request body stopped arriving for 60 s');
    if (e instanceof BadEnvelope) {
      return plainExit(400, 'the request body does not decipher to a relay envelope '
        + '(is the RandKey the same on both sides?)');
    }
    return plainExit(400, `the request body could not be read: ${e && e.message ? e.message : e}`);
  }
  const answer = new Answer(config.table, config.check, config.nativeCheck);
  const work = (async () => {
    if (envelope.method === 'GET' && envelope.url === PROBE_URL) {
      await answer.write(probeAnswer());
    } else {
      const fault = await fetchOrigin(config, answer, envelope);
      if (fault === null) return;
      await answer.write(fault);
    }
    await answer.finish();
  })().catch(async (e) => {
    // A fault of the relay itself: its own 502 while nothing went out, else a break-off.
    if (answer.started()) {
      await answer.breakOff();
    } else {
      answer.discard();
      await answer.write(badGateway(`the relay failed: ${e && e.message ? e.message : e}`));
      await answer.finish();
    }
  });
  if (ctx && typeof ctx.waitUntil === 'function') ctx.waitUntil(work);
  return answer.response;
}

const handler = {
  async fetch(request, env, ctx) {
    return relay(request, env, ctx);
  },
};
// The cipher and the fence for the tests that run the module under Node; not enumerable, so
// that the platform sees only the fetch handler.
Object.defineProperty(handler, 'internals', {
  value: { NAME, VERSION, HOLD, DEFAULT_KEY, parseKey, EncryptStream, DecryptStream, encrypt, decrypt, startChar,
    fenceRefusal, addressRefusal, sha256, Sha256, HmacKey, HmacSha256, checkKey, hex, TimedReader, Stalled,
    nativeHmacKey, heldCheck },
});
export default handler;
