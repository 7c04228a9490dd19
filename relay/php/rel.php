<?php
// rel.php: a Sorvel relay for web hosts that run PHP (7.4 or later, with the curl
// extension). It takes the enciphered request that Sorvel posts, fetches the page from the
// origin and returns the origin's answer enciphered, streaming large bodies both ways.
//
// Deploying: upload rel.php, and rel-config.php with your own RandKey; keep rel-config.php
// where the web server does not serve it (see "Deploying a relay" in Sorvel's README).
// The script writes nothing, runs no shell and evaluates no code.

// Where the settings live. A path outside the document root is the safest place where the
// host allows one, for example __DIR__ . '/../rel-config.php' (the folder above).
const SV_CONFIG_FILE = __DIR__ . '/rel-config.php';

const SV_NAME = 'rel.php';
const SV_VERSION = '0.1.0';
// Bodies up to this many bytes are held whole; larger ones stream.
const SV_HOLD = 1048576;
// The largest envelope head (target and header lines) the relay reads.
const SV_MAX_HEAD = 16777216;
const SV_PROBE_URL = 'http://sorvel-probe.invalid/';
const SV_CHECK_LABEL = 'sorvel-keycheck-v1';
// The methods an envelope may name.
const SV_METHODS = ['GET', 'POST', 'HEAD', 'PUT', 'PATCH', 'DELETE', 'OPTIONS'];
const SV_DEFAULT_KEY = '34,82,81,98,41,97,31,68,80,34,6,23,38,52,81,86,68,55,93,43,52,65,93,46,95,69,8,54,55,37,'
    . '13,14,23,55,62,48,59,23,75,46,23,3,86,1,78,36,16,18,39,4,66,5,70,74,42,11,27,41,60,85,32,92,65,99,47,66,98,26,'
    . '33,19,64,10,96,48,87,11,95,51,63,89,72,71,77,50,57,89,49,62,90,62,75,52,91,89,32,72,34,41,87,72,41,18,39,81,87,'
    . '10,37,82,23,27,79,97,67,72,38,51,11,73,76,23,7,91,83,20,20,55,96,32';

// ---------------------------------------------------------------------------------------
// The relay cipher: a position-keyed XOR over 128 key bytes, an offset of 47 and a
// three-character escape ("~", "A".."P" for the high nibble, "z".."k" for the low one) for
// values below 32, "|" and "~". Worked block-wise: XOR with a key stream, then byte
// translations, so that PHP never loops over single bytes on the common path.

final class SvCipher
{
    private string $table;
    private string $stream = '';
    private string $shiftFrom = '';
    private string $shiftTo = '';
    private array $escFrom = [];
    private array $escTo = [];
    private array $unescape = [];

    public function __construct(string $table)
    {
        $this->table = $table;
        for ($i = 0; $i < 256; $i++) {
            $this->shiftFrom .= chr($i);
            $this->shiftTo .= chr(($i + 47) & 255);
            $this->unescape[self::escape($i)] = chr($i);
            if ($i <= 31 || $i === 124) {
                $this->escFrom[] = chr($i);
                $this->escTo[] = self::escape($i);
            }
        }
    }

    private static function escape(int $v): string
    {
        return '~' . chr(65 + ($v >> 4)) . chr(122 - ($v & 15));
    }

    // The key bytes for positions p, p+1, ... (n of them).
    private function keyStream(int $p, int $n): string
    {
        if (strlen($this->stream) < $p + $n) {
            $this->stream = str_repeat($this->table, intdiv($p + $n, 128) + 1);
        }
        return substr($this->stream, $p, $n);
    }

    // Cipher text of `plain` from key position p, without a start character; p advances.
    public function encrypt(string $plain, int &$p): string
    {
        $out = '';
        for ($at = 0, $n = strlen($plain); $at < $n; $at += SV_HOLD) {
            $piece = substr($plain, $at, SV_HOLD);
            $len = strlen($piece);
            $x = strtr($piece ^ $this->keyStream($p, $len), $this->shiftFrom, $this->shiftTo);
            // "~" first: the escapes written after it hold "~" themselves.
            $out .= str_replace($this->escFrom, $this->escTo, str_replace('~', '~Hl', $x));
            $p = ($p + $len) & 127;
        }
        return $out;
    }

    // Plain text of a cipher text from key position p, zero bytes kept; p advances.
    public function decrypt(string $text, int &$p): string
    {
        if (preg_match('/~(?![A-P][k-z])/', $text)) {
            return $this->decryptByteWise($text, $p);
        }
        if (preg_match('/[\x00-\x1f]/', $text)) {
            $text = preg_replace('/[\x00-\x1f]+/', '', $text);
        }
        $v = strtr(strtr($text, $this->unescape), $this->shiftTo, $this->shiftFrom);
        $out = $v ^ $this->keyStream($p, strlen($v));
        $p = ($p + strlen($v)) & 127;
        return $out;
    }

    // The same, one byte at a time, for texts with escapes that Encrypt never writes.
    private function decryptByteWise(string $t, int &$p): string
    {
        $out = '';
        $n = strlen($t);
        for ($i = 0; $i < $n; $i++) {
            $c = ord($t[$i]);
            if ($c <= 31) {
                continue;
            }
            if ($c === 126 && $i + 2 < $n) {
                $c = 16 * ((ord($t[$i + 1]) - 65) & 15) + ((122 - ord($t[$i + 2])) & 15);
                $i += 2;
            }
            $out .= chr((($c - 47) & 255) ^ ord($this->table[$p]));
            $p = ($p + 1) & 127;
        }
        return $out;
    }
}

// The deciphering of a cipher text that arrives in pieces: an escape cut by a piece's end
// waits for the next piece.
final class SvDecipherStream
{
    private SvCipher $cipher;
    private int $pos;
    private string $pending = '';

    public function __construct(SvCipher $cipher, int $pos)
    {
        $this->cipher = $cipher;
        $this->pos = $pos;
    }

    public function feed(string $piece, bool $last): string
    {
        $t = $this->pending . $piece;
        $this->pending = '';
        if (!$last) {
            $n = strlen($t);
            $cut = ($n >= 1 && $t[$n - 1] === '~') ? $n - 1 : (($n >= 2 && $t[$n - 2] === '~') ? $n - 2 : $n);
            $this->pending = substr($t, $cut);
            $t = substr($t, 0, $cut);
        }
        return $this->cipher->decrypt($t, $this->pos);
    }
}

// The 128 key bytes of a key text of 128 comma-separated integers, or null. A field is an
// optional run of blanks, an optional sign, then decimal digits or hexadecimal ones after
// "$", "x" or "0x"; it must fit 32 bits. Each entry keeps the low 8 bits.
function sv_parse_key(string $text): ?string
{
    $fields = explode(',', $text);
    if (count($fields) !== 128) {
        return null;
    }
    $table = '';
    foreach ($fields as $f) {
        if (!preg_match('/^ *([+-]?)(?:(\$|0[xX]|[xX])([0-9a-fA-F]+)|([0-9]+))$/D', $f, $m)) {
            return null;
        }
        $digits = $m[2] !== '' ? ltrim($m[3], '0') : ltrim($m[4], '0');
        if (strlen($digits) > 10) {
            return null;
        }
        $v = $m[2] !== '' ? hexdec($digits === '' ? '0' : $digits) : (int)($digits === '' ? '0' : $digits);
        if ($m[2] !== '') {
            if ($v > 0xFFFFFFFF) {
                return null;
            }
            if ($v > 0x7FFFFFFF) {
                $v -= 0x100000000;
            }
        }
        if ($m[1] === '-') {
            $v = -$v;
        }
        if ($v < -2147483648 || $v > 2147483647) {
            return null;
        }
        $table .= chr($v & 255);
    }
    return $table;
}

// The key start character of a plain answer: its byte at 1-based position L div 2 of the
// first SV_HOLD bytes (L their length), or the blank for "|", a byte outside 32..127 or
// an answer shorter than two bytes.
function sv_start_char(string $held): string
{
    $l = min(strlen($held), SV_HOLD);
    if ($l < 2) {
        return ' ';
    }
    $c = ord($held[intdiv($l, 2) - 1]);
    return ($c === 124 || $c < 32 || $c > 127) ? ' ' : chr($c);
}

// ---------------------------------------------------------------------------------------
// Header lines.

const SV_HOP_BY_HOP = ['connection', 'keep-alive', 'proxy-authenticate', 'proxy-authorization',
    'proxy-connection', 'te', 'trailer', 'transfer-encoding', 'upgrade'];

// The name of a "name: value" line, or null when the line is not one (a control byte other
// than the tab would smuggle a second line).
function sv_header_name(string $line): ?string
{
    if (!preg_match('/^([!#$%&\'*+\-.^_`|~0-9A-Za-z]+):([^\x00-\x08\x0a-\x1f\x7f]*)$/D', $line, $m)) {
        return null;
    }
    return $m[1];
}

// Drops malformed lines, the hop-by-hop ones, the names Connection and Proxy-Connection
// list, and `extra` (lower case).
function sv_filter_headers(array $lines, array $extra): array
{
    $dropped = array_merge(SV_HOP_BY_HOP, $extra);
    foreach ($lines as $line) {
        $name = sv_header_name($line);
        if ($name !== null && in_array(strtolower($name), ['connection', 'proxy-connection'], true)) {
            foreach (explode(',', substr($line, strlen($name) + 1)) as $token) {
                $t = strtolower(trim($token, " \t"));
                if ($t !== '') {
                    $dropped[] = $t;
                }
            }
        }
    }
    $kept = [];
    foreach ($lines as $line) {
        $name = sv_header_name($line);
        if ($name !== null && !in_array(strtolower($name), $dropped, true)) {
            $kept[] = $line;
        }
    }
    return $kept;
}

// ---------------------------------------------------------------------------------------
// Targets and the fence around non-public addresses.

// Parts of an absolute http or https URL: [scheme, host (IPv6 without brackets), port,
// Host line value], or a reason text.
function sv_parse_target(string $url)
{
    if (!preg_match('~^([A-Za-z][A-Za-z0-9+.\-]*)://~', $url, $m)) {
        return 'the target is not an absolute http URL';
    }
    $scheme = strtolower($m[1]);
    if ($scheme !== 'http' && $scheme !== 'https') {
        return 'the URL scheme "' . $m[1] . '" is not fetched; the relay fetches http and https URLs only';
    }
    $rest = substr($url, strlen($m[0]));
    $authority = substr($rest, 0, strcspn($rest, '/?#'));
    if (strpos($authority, '@') !== false) {
        return 'the target URL holds credentials, which the relay does not send';
    }
    if (!preg_match('/^(\[([0-9A-Fa-f:.]+)\]|[^\[\]:]+)(?::([0-9]*))?$/D', $authority, $a)) {
        return 'the target URL has no valid host';
    }
    $host = isset($a[2]) && $a[2] !== '' ? $a[2] : $a[1];
    $default = $scheme === 'https' ? 443 : 80;
    $port = isset($a[3]) && $a[3] !== '' ? (int)$a[3] : $default;
    if ($port < 1 || $port > 65535 || (isset($a[3]) && strlen($a[3]) > 5)) {
        return 'the target URL has no valid port';
    }
    return [$scheme, $host, $port, $a[1] . ($port !== $default ? ':' . $port : '')];
}

// Whether a packed address (4 or 16 bytes) lies in a prefix given as text.
function sv_in_prefix(string $packed, string $prefix): bool
{
    [$net, $bits] = explode('/', $prefix);
    $n = inet_pton($net);
    if (strlen($n) !== strlen($packed)) {
        return false;
    }
    $bytes = intdiv((int)$bits, 8);
    $rest = (int)$bits % 8;
    if (substr($packed, 0, $bytes) !== substr($n, 0, $bytes)) {
        return false;
    }
    if ($rest === 0) {
        return true;
    }
    $mask = (0xFF << (8 - $rest)) & 0xFF;
    return (ord($packed[$bytes]) & $mask) === (ord($n[$bytes]) & $mask);
}

// Whether a relay on a public server must not connect to this address: every block of the
// IANA special-purpose registries that is not globally reachable, multicast, site-local,
// Teredo, and NAT64, 6to4 and IPv4-mapped addresses by the IPv4 address they hold.
function sv_address_refused(string $packed): bool
{
    if (strlen($packed) === 16) {
        if (sv_in_prefix($packed, '::ffff:0:0/96') || sv_in_prefix($packed, '64:ff9b::/96')) {
            return sv_address_refused(substr($packed, 12, 4));
        }
        if (sv_in_prefix($packed, '2002::/16')) {
            return sv_address_refused(substr($packed, 2, 4));
        }
        foreach (['2001:1::1/128', '2001:1::2/128', '2001:1::3/128', '2001:3::/32', '2001:4:112::/48',
                     '2001:20::/28', '2001:30::/28'] as $reachable) {
            if (sv_in_prefix($packed, $reachable)) {
                return false;
            }
        }
        $refused = ['::/96', '64:ff9b:1::/48', '100::/64', '100:0:0:1::/64', '2001::/23', '2001:db8::/32',
            '3fff::/20', '5f00::/16', 'fc00::/7', 'fe80::/10', 'fec0::/10', 'ff00::/8'];
    } else {
        if (sv_in_prefix($packed, '192.0.0.9/32') || sv_in_prefix($packed, '192.0.0.10/32')) {
            return false;
        }
        $refused = ['0.0.0.0/8', '10.0.0.0/8', '100.64.0.0/10', '127.0.0.0/8', '169.254.0.0/16', '172.16.0.0/12',
            '192.0.0.0/24', '192.0.2.0/24', '192.88.99.0/24', '192.168.0.0/16', '198.18.0.0/15',
            '198.51.100.0/24', '203.0.113.0/24', '224.0.0.0/4', '240.0.0.0/4'];
    }
    foreach ($refused as $prefix) {
        if (sv_in_prefix($packed, $prefix)) {
            return true;
        }
    }
    return false;
}

// Ports that browsers never fetch from (the Fetch standard's "bad ports").
const SV_BAD_PORTS = [0, 1, 7, 9, 11, 13, 15, 17, 19, 20, 21, 22, 23, 25, 37, 42, 43, 53, 69, 77, 79, 87, 95,
    101, 102, 103, 104, 109, 110, 111, 113, 115, 117, 119, 123, 135, 137, 139, 143, 161, 179, 389, 427, 465,
    512, 513, 514, 515, 526, 530, 531, 532, 540, 548, 554, 556, 563, 587, 601, 636, 989, 990, 993, 995, 1719,
    1720, 1723, 2049, 3659, 4045, 4190, 5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080];

// Every address of a host name as text, or null when it does not resolve.
function sv_resolve(string $host, int $port): ?array
{
    if (@inet_pton($host) !== false) {
        return [$host];
    }
    $found = [];
    if (function_exists('socket_addrinfo_lookup')) {
        $infos = @socket_addrinfo_lookup($host, (string)$port, ['ai_socktype' => SOCK_STREAM]);
        foreach ($infos ?: [] as $info) {
            $e = socket_addrinfo_explain($info);
            $addr = $e['ai_addr']['sin6_addr'] ?? $e['ai_addr']['sin_addr'] ?? null;
            if ($addr !== null && !in_array($addr, $found, true)) {
                $found[] = $addr;
            }
        }
    } else {
        $found = @gethostbynamel($host) ?: [];
    }
    return $found ? $found : null;
}

// ---------------------------------------------------------------------------------------
// Answers.

function sv_error_answer(int $status, string $reason, string $text): string
{
    $body = SV_NAME . ': ' . $text . "\n";
    return "HTTP/1.1 $status $reason\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
        . strlen($body) . "\r\n\r\n" . $body;
}

function sv_probe_answer(): string
{
    $body = 'sorvel-probe ok ' . SV_NAME . ' ' . SV_VERSION . "\n";
    return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " . strlen($body) . "\r\n\r\n" . $body;
}

// An answer of the relay's own web server, in plain text (never holding "|").
function sv_plain_exit(int $status, string $text, array $extra = []): void
{
    http_response_code($status);
    header('Content-Type: text/plain');
    foreach ($extra as $h) {
        header($h);
    }
    echo SV_NAME . ': ' . $text . "\n";
    exit;
}

// The enciphered answer towards the proxy: "|", start character, cipher text, and the
// closing "|" once the plain answer is complete, followed by the key check of the plain
// answer ("sorvel-check:", HMAC-SHA-256 in hex, CR LF). Nothing is sent before SV_HOLD bytes are
// held or the answer is complete, so that the start character is the held text's middle.
final class SvAnswer
{
    private SvCipher $cipher;
    private string $checkKey;
    private $check;
    private string $held = '';
    private bool $started = false;
    private int $pos = 0;

    public function __construct(SvCipher $cipher, string $checkKey)
    {
        $this->cipher = $cipher;
        $this->checkKey = $checkKey;
        $this->check = hash_init('sha256', HASH_HMAC, $checkKey);
    }

    public function started(): bool
    {
        return $this->started;
    }

    // Drops what is held, before anything was sent (for an answer of the relay's own).
    public function discard(): void
    {
        $this->held = '';
        $this->check = hash_init('sha256', HASH_HMAC, $this->checkKey);
    }

    public function write(string $plain): void
    {
        hash_update($this->check, $plain);
        $this->held .= $plain;
        if (!$this->started && strlen($this->held) >= SV_HOLD) {
            $this->begin();
        }
        if ($this->started && strlen($this->held) >= 131072) {
            $this->send();
        }
    }

    public function finish(): void
    {
        if (!$this->started) {
            $this->begin();
        }
        $this->send();
        // The key check of the plain answer follows the closing "|".
        echo '|sorvel-check:' . hash_final($this->check) . "\r\n";
        flush();
    }

    private function begin(): void
    {
        $start = sv_start_char($this->held);
        $this->pos = ord($start);
        $this->started = true;
        echo '|' . $start;
    }

    private function send(): void
    {
        echo $this->cipher->encrypt($this->held, $this->pos);
        $this->held = '';
        flush();
    }
}

// ---------------------------------------------------------------------------------------
// The fetch from the origin, with the origin's answer streamed into an SvAnswer.

final class SvFetch
{
    private SvAnswer $answer;
    private string $statusLine = '';
    private array $headers = [];
    private bool $headDone = false;
    private string $headFault = '';
    private string $mode = '';       // 'length', 'none', 'hold' or 'chunked'
    private string $body = '';       // body held in 'hold' mode
    private string $pendingHead = '';
    private int $received = 0;
    public string $fault = '';
    public bool $headOnly = false;   // a HEAD: the head alone, with the origin's length

    public function __construct(SvAnswer $answer)
    {
        $this->answer = $answer;
    }

    public function onHeader($ch, string $data): int
    {
        $line = $data;
        if (substr($line, -1) === "\n") {
            $line = substr($line, 0, -1);
        }
        if (substr($line, -1) === "\r") {
            $line = substr($line, 0, -1);
        }
        if ($this->headDone) {
            return strlen($data); // trailers of a chunked body
        }
        if (strpos($line, "\r") !== false) {
            $this->headFault = "the origin's answer head holds a lone CR";
            return 0;
        }
        if (strncmp($line, 'HTTP/', 5) === 0) {
            $this->statusLine = $line; // a 1xx answer is followed by the final one
            $this->headers = [];
        } elseif ($line === '') {
            $code = (int)curl_getinfo($ch, CURLINFO_RESPONSE_CODE);
            if ($code >= 200 || $code === 0) {
                return $this->headComplete($code) ? strlen($data) : 0;
            }
        } else {
            $this->headers[] = $line;
        }
        return strlen($data);
    }

    private function headComplete(int $code): bool
    {
        $this->headDone = true;
        $lengths = [];
        $chunked = false;
        foreach ($this->headers as $h) {
            $name = strtolower((string)sv_header_name($h));
            if ($name === 'content-length') {
                foreach (explode(',', substr($h, 15)) as $v) {
                    $lengths[trim($v, " \t")] = true;
                }
            } elseif ($name === 'transfer-encoding') {
                $chunked = true;
            }
        }
        if (count($lengths) > 1 || ($lengths && $chunked)) {
            $this->headFault = "the origin's answer head has conflicting framing";
            return false;
        }
        $length = $lengths ? (string)array_key_first($lengths) : '';
        $head = $this->statusLine . "\r\n";
        foreach (sv_filter_headers($this->headers, ['content-length']) as $h) {
            $head .= $h . "\r\n";
        }
        if ($this->headOnly) {
            $this->mode = 'none';
            if (preg_match('/^[0-9]{1,18}$/D', $length)) {
                $head .= 'Content-Length: ' . (int)$length . "\r\n";
            }
        } elseif (($code >= 100 && $code < 200) || $code === 204 || $code === 304) {
            $this->mode = 'none';
        } elseif (preg_match('/^[0-9]{1,18}$/D', $length)) {
            $this->mode = 'length';
            $head .= 'Content-Length: ' . (int)$length . "\r\n";
        } else {
            $this->mode = 'hold';
            $this->pendingHead = $head;
            return true;
        }
        $this->answer->write($head . "\r\n");
        return true;
    }

    public function onBody($ch, string $data): int
    {
        $this->received += strlen($data);
        if ($this->mode === 'hold') {
            $this->body .= $data;
            if (strlen($this->body) > SV_HOLD) {
                $this->mode = 'chunked';
                $this->answer->write($this->pendingHead . "Transfer-Encoding: chunked\r\n\r\n"
                    . dechex(strlen($this->body)) . "\r\n" . $this->body . "\r\n");
                $this->body = '';
            }
        } elseif ($this->mode === 'chunked') {
            $this->answer->write(dechex(strlen($data)) . "\r\n" . $data . "\r\n");
        } else {
            $this->answer->write($data);
        }
        return strlen($data);
    }

    // After a complete transfer: the end of the plain answer.
    public function complete(): void
    {
        if ($this->mode === 'hold') {
            $this->answer->write($this->pendingHead . 'Content-Length: ' . strlen($this->body) . "\r\n\r\n" . $this->body);
        } elseif ($this->mode === 'chunked') {
            $this->answer->write("0\r\n\r\n");
        }
    }

    public function headFault(): string
    {
        return $this->headFault;
    }

    public function headDone(): bool
    {
        return $this->headDone;
    }
}

// ---------------------------------------------------------------------------------------
// One relay request.

function sv_load_config(): array
{
    $config = [];
    if (is_file(SV_CONFIG_FILE)) {
        $config = (static function () {
            return require SV_CONFIG_FILE;
        })();
        if (!is_array($config)) {
            sv_plain_exit(500, basename(SV_CONFIG_FILE) . ' does not return an array of settings');
        }
    }
    $key = (string)($config['RandKey'] ?? '');
    $table = sv_parse_key($key === '' ? SV_DEFAULT_KEY : $key);
    if ($table === null) {
        sv_plain_exit(500, 'RandKey in ' . basename(SV_CONFIG_FILE)
            . ' is not 128 integers separated by commas; the relay does not start');
    }
    return ['table' => $table, 'private' => in_array($config['AllowPrivateTargets'] ?? false, [true, 1, '1'], true),
        'cafile' => (string)($config['CaFile'] ?? '')];
}

// Reads the request body and returns [method, url, header lines, body so far, more, body form], more
// being null when the whole body is in hand, else [decipher stream, bytes left, input]; or
// null when the body is no envelope. A body of up to SV_HOLD bytes is read whole.
function sv_read_envelope(SvCipher $cipher, $input, int $length): ?array
{
    $first = $length > 0 ? fread($input, 1) : '';
    if ($first === false || $first === '' || ord($first) < 32 || ord($first) > 127) {
        return null;
    }
    $left = $length - 1;
    $stream = new SvDecipherStream($cipher, ord($first));
    $plain = '';
    $urlEnd = -1;
    $method = null;
    $post = false;
    $read = static function () use ($input, &$left, $stream): ?string {
        $piece = fread($input, min($left, 262144));
        if ($piece === false || $piece === '') {
            return null; // the body ended before CONTENT_LENGTH bytes
        }
        $left -= strlen($piece);
        return $stream->feed($piece, $left === 0);
    };
    while (true) {
        if ($left > 0) {
            $piece = $read();
            if ($piece === null) {
                return null;
            }
            $plain .= $piece;
        } else {
            $plain .= $stream->feed('', true);
        }
        if ($method === null) {
            $bar = strpos(substr($plain, 0, 9), '|');
            if ($bar === false) {
                if (strlen($plain) >= 9) {
                    return null;
                }
            } elseif (!in_array(substr($plain, 0, $bar), SV_METHODS, true)) {
                return null;
            } else {
                $method = substr($plain, 0, $bar);
                $post = $method === 'POST';
            }
        }
        if ($method !== null && $urlEnd < 0) {
            $found = strpos($plain, '|', strlen($method) + 1);
            $urlEnd = $found === false ? -1 : $found;
        }
        // Any method may come in the body form (a POST always does).
        if ($method !== null && $urlEnd >= 0 && strlen($plain) > $urlEnd + 1) {
            // The header block ends at the first "|" that begins a line.
            $sep = $plain[$urlEnd + 1] === '|' ? $urlEnd - 1 : strpos($plain, "\r\n|", $urlEnd + 1);
            if ($sep !== false) {
                $block = (string)substr($plain, $urlEnd + 1, $sep + 2 - $urlEnd - 1);
                $body = (string)substr($plain, $sep + 3);
                while ($left > 0 && strlen($body) <= SV_HOLD) {
                    $piece = $read();
                    if ($piece === null) {
                        return null;
                    }
                    $body .= $piece;
                }
                $from = strlen($method) + 1;
                return [$method, substr($plain, $from, $urlEnd - $from), sv_block_lines($block), $body,
                    $left > 0 ? [$stream, $left, $input] : null, true];
            }
        }
        if ($left === 0) {
            if ($method !== null && !$post && $urlEnd >= 0) {
                $block = (string)substr($plain, $urlEnd + 1);
                if ($block !== '' && substr($block, -2) !== "\r\n") {
                    return null;
                }
                $from = strlen($method) + 1;
                return [$method, substr($plain, $from, $urlEnd - $from), sv_block_lines($block), '', null, false];
            }
            return null;
        }
        if (strlen($plain) > SV_MAX_HEAD) {
            return null;
        }
    }
}

// The lines of a header block (each ended by CR LF).
function sv_block_lines(string $block): array
{
    return $block === '' ? [] : explode("\r\n", substr($block, 0, -2));
}

// A size setting of php.ini ("8M") in bytes.
function sv_ini_bytes(string $v): int
{
    $n = (int)$v;
    $unit = strtolower(substr(trim($v), -1));
    return $unit === 'g' ? $n << 30 : ($unit === 'm' ? $n << 20 : ($unit === 'k' ? $n << 10 : $n));
}

function sv_main(): void
{
    set_time_limit(0);
    ini_set('default_charset', '');
    ini_set('zlib.output_compression', '0');
    header_remove('X-Powered-By');
    while (ob_get_level() > 0) {
        ob_end_flush();
    }
    $config = sv_load_config();
    if (($_SERVER['REQUEST_METHOD'] ?? '') !== 'POST') {
        sv_plain_exit(405, 'the relay takes POST requests only', ['Allow: POST']);
    }
    $lengthText = (string)($_SERVER['CONTENT_LENGTH'] ?? '');
    if (!preg_match('/^[0-9]{1,18}$/D', $lengthText)) {
        sv_plain_exit(411, 'the request has no valid CONTENT_LENGTH');
    }
    $length = (int)$lengthText;
    $limit = sv_ini_bytes((string)ini_get('post_max_size'));
    if (ini_get('enable_post_data_reading') && $limit > 0 && $length > $limit) {
        sv_plain_exit(500, 'PHP drops request bodies larger than post_max_size; set post_max_size = 0 and '
            . 'enable_post_data_reading = Off for the relay (see the README)');
    }
    $input = fopen('php://input', 'rb');
    $cipher = new SvCipher($config['table']);
    $envelope = sv_read_envelope($cipher, $input, $length);
    if ($envelope === null) {
        sv_plain_exit(400, 'the request body does not decipher to a relay envelope '
            . '(is the RandKey the same on both sides?)');
    }
    [$method, $url, $lines, $body, $more, $bodyForm] = $envelope;
    // The key check: HMAC-SHA-256 of the envelope's head, keyed by SHA-256 of the label and
    // the 128 key bytes. Without the header (an older Sorvel) the request is served unchecked.
    $checkKey = hash('sha256', SV_CHECK_LABEL . $config['table'], true);
    $sent = trim((string)($_SERVER['HTTP_X_SORVEL_CHECK'] ?? ''));
    if ($sent !== '') {
        $head = $method . '|' . $url . '|';
        foreach ($lines as $line) {
            $head .= $line . "\r\n";
        }
        if ($bodyForm) {
            $head .= '|';
        }
        if (!hash_equals(hash_hmac('sha256', $head, $checkKey), strtolower($sent))) {
            sv_plain_exit(400, 'key mismatch: the request\'s key check differs (is the RandKey the same on both sides?)');
        }
    }
    header('Content-Type: text/plain');
    $answer = new SvAnswer($cipher, $checkKey);
    if ($method === 'GET' && $url === SV_PROBE_URL) {
        $answer->write(sv_probe_answer());
        $answer->finish();
        return;
    }
    $fault = sv_fetch($config, $answer, $method, $url, $lines, $body, $more, $bodyForm);
    if ($fault !== null) {
        if ($answer->started()) {
            return; // the origin broke off: the answer ends without its closing "|"
        }
        $answer->discard();
        $answer->write($fault);
    }
    $answer->finish();
}

// Fetches the target into `answer`; returns the relay's own answer when the fetch failed
// before the answer began, or null.
function sv_fetch(array $config, SvAnswer $answer, string $method, string $url, array $lines, string $body, ?array $more,
    bool $bodyForm): ?string
{
    $badGateway = static function (string $text): string {
        return sv_error_answer(502, 'Bad Gateway', $text);
    };
    $target = sv_parse_target($url);
    if (is_string($target)) {
        return $badGateway($target);
    }
    [$scheme, $host, $port] = $target;
    $allow = $config['private'];
    if (!$allow && in_array($port, SV_BAD_PORTS, true)) {
        return sv_error_answer(403, 'Forbidden', "the target port $port is one that browsers never fetch from; "
            . 'the relay does not connect to it unless AllowPrivateTargets is set in ' . basename(SV_CONFIG_FILE));
    }
    $addresses = sv_resolve($host, $port);
    if ($addresses === null) {
        return $badGateway("cannot resolve the origin's host name");
    }
    if (!$allow) {
        foreach ($addresses as $a) {
            if (sv_address_refused(inet_pton($a))) {
                return sv_error_answer(403, 'Forbidden', "the target address $a is not a public address; the relay "
                    . 'does not fetch from such addresses unless AllowPrivateTargets is set in ' . basename(SV_CONFIG_FILE));
            }
        }
    }
    // The body form sends its body, with whatever method the envelope names.
    $post = $bodyForm;
    $filtered = sv_filter_headers($lines, ['host', 'content-length', 'expect']);
    $list = [];
    $accept = false;
    $contentType = false;
    foreach ($filtered as $line) {
        $name = strtolower((string)sv_header_name($line));
        $accept = $accept || $name === 'accept';
        $contentType = $contentType || $name === 'content-type';
        // "Name:" would tell libcurl to remove the header; an empty value is written "Name;".
        $list[] = trim(substr($line, strpos($line, ':') + 1), " \t") === '' ? substr($line, 0, strpos($line, ':')) . ';' : $line;
    }
    if (!$accept) {
        $list[] = 'Accept:';
    }
    if ($post && !$contentType) {
        $list[] = 'Content-Type:';
    }
    $list[] = 'Expect:';

    $fetch = new SvFetch($answer);
    $fetch->headOnly = $method === 'HEAD';
    $ch = curl_init();
    $pin = [];
    if (@inet_pton($host) === false) {
        $pin[] = $host . ':' . $port . ':' . implode(',', array_map(static function ($a) {
            return strpos($a, ':') !== false ? '[' . $a . ']' : $a;
        }, $addresses));
    }
    curl_setopt_array($ch, [
        CURLOPT_URL => $url,
        CURLOPT_PROTOCOLS => CURLPROTO_HTTP | CURLPROTO_HTTPS,
        CURLOPT_FOLLOWLOCATION => false,
        CURLOPT_PROXY => '',
        CURLOPT_NOPROXY => '*',
        CURLOPT_HTTP_VERSION => CURL_HTTP_VERSION_1_1,
        CURLOPT_PATH_AS_IS => true,
        CURLOPT_RESOLVE => $pin,
        CURLOPT_FORBID_REUSE => true,
        CURLOPT_FRESH_CONNECT => true,
        CURLOPT_CONNECTTIMEOUT => 30,
        CURLOPT_LOW_SPEED_LIMIT => 1,
        CURLOPT_LOW_SPEED_TIME => 60,
        CURLOPT_SSL_VERIFYPEER => true,
        CURLOPT_SSL_VERIFYHOST => 2,
        CURLOPT_HTTPHEADER => $list,
        CURLOPT_BUFFERSIZE => 262144,
        CURLOPT_HEADERFUNCTION => [$fetch, 'onHeader'],
        CURLOPT_WRITEFUNCTION => [$fetch, 'onBody'],
    ]);
    if ($config['cafile'] !== '') {
        curl_setopt($ch, CURLOPT_CAINFO, $config['cafile']);
    }
    if ($method !== 'GET' && $method !== 'POST') {
        curl_setopt($ch, CURLOPT_CUSTOMREQUEST, $method);
    }
    if ($method === 'HEAD') {
        curl_setopt($ch, CURLOPT_NOBODY, true);
    } elseif (!$post) {
        curl_setopt($ch, CURLOPT_HTTPGET, true);
    } elseif ($more === null) {
        curl_setopt($ch, CURLOPT_POST, true);
        curl_setopt($ch, CURLOPT_POSTFIELDS, $body);
    } else {
        // A large body goes on as it is deciphered, with the length the browser declared.
        $declared = -1;
        foreach ($lines as $line) {
            if (strtolower((string)sv_header_name($line)) === 'content-length'
                && preg_match('/^[0-9]{1,18}$/D', trim(substr($line, 15), " \t"))) {
                $declared = (int)trim(substr($line, 15), " \t");
            }
        }
        [$stream, $left, $input] = $more;
        $sent = 0;
        curl_setopt_array($ch, [
            CURLOPT_UPLOAD => true,
            CURLOPT_CUSTOMREQUEST => $method,
            CURLOPT_INFILESIZE => $declared,
            CURLOPT_READFUNCTION => static function ($ch, $fh, int $want) use (&$body, &$left, &$sent, $stream, $declared, $input) {
                while (strlen($body) < $want && $left > 0) {
                    $piece = fread($input, min($left, 262144));
                    if ($piece === false || $piece === '') {
                        $left = 0;
                        break;
                    }
                    $left -= strlen($piece);
                    $body .= $stream->feed($piece, $left === 0);
                }
                $give = substr($body, 0, $want);
                if ($declared >= 0) {
                    $give = substr($give, 0, max(0, $declared - $sent));
                }
                $body = (string)substr($body, strlen($give));
                $sent += strlen($give);
                return $give;
            },
        ]);
    }
    $ok = curl_exec($ch);
    $errno = curl_errno($ch);
    $error = curl_error($ch);
    curl_close($ch);
    if ($ok && $fetch->headDone()) {
        $fetch->complete();
        return null;
    }
    if ($fetch->headFault() !== '') {
        return $badGateway($fetch->headFault());
    }
    if ($ok) {
        return $badGateway('the origin sent no status line');
    }
    switch ($errno) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return $badGateway("cannot resolve the origin's host name");
        case CURLE_COULDNT_CONNECT:
            return $badGateway('cannot connect to the origin: ' . $error);
        case CURLE_OPERATION_TIMEDOUT:
            return $badGateway('the origin did not answer in time');
        default:
            return $badGateway('no usable answer from the origin: ' . $error);
    }
}

if (!defined('SV_LIBRARY_ONLY')) {
    sv_main();
}
