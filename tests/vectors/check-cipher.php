<?php
// Checks rel.php's cipher against tests/vectors/cipher.txt; with --bench MIB it prints the
// cipher's throughput instead ("encrypt MB/s decrypt MB/s").
// Usage: php check-cipher.php REL_PHP VECTORS [--bench MIB]
define('SV_LIBRARY_ONLY', true);
require $argv[1];

function hexf(string $f): string { return $f === '-' ? '' : hex2bin($f); }

if (($argv[3] ?? '') === '--bench') {
    $mib = (int)$argv[4];
    $c = new SvCipher(sv_parse_key(SV_DEFAULT_KEY));
    $plain = random_bytes(1 << 20);
    $p = 32;
    $t = microtime(true);
    $cipher = '';
    for ($i = 0; $i < $mib; $i++) { $cipher = $c->encrypt($plain, $p); }
    $enc = $mib / (microtime(true) - $t);
    $t = microtime(true);
    for ($i = 0; $i < $mib; $i++) { $q = 32; $c->decrypt($cipher, $q); }
    $dec = $mib * 1.048576 * strlen($plain) / strlen($cipher) / (microtime(true) - $t);
    printf("%.1f %.1f\n", $enc * 1.048576, $dec);
    exit(0);
}

$keys = $tables = [];
$failed = $passed = 0;
$check = function (bool $ok, string $what) use (&$failed, &$passed) {
    if ($ok) { $passed++; } else { $failed++; fwrite(STDERR, "FAIL $what\n"); }
};
foreach (file($argv[2], FILE_IGNORE_NEW_LINES) as $line) {
    if ($line === '' || $line[0] === '#') continue;
    $w = explode(' ', $line);
    switch ($w[0]) {
    case 'key': $keys[$w[1]] = $w[2]; break;
    case 'keyhex': $keys[$w[1]] = hexf($w[2]); break;
    case 'table': $check(sv_parse_key($keys[$w[1]]) === hexf($w[2]), "table $w[1]"); break;
    case 'badkey': $check(sv_parse_key(hexf($w[1])) === null, "badkey $w[1]"); break;
    case 'encrypt':
        $c = new SvCipher(sv_parse_key($keys[$w[1]]));
        $s = (int)$w[2];
        $s = ($s < 32 || $s > 127) ? 32 : $s;
        $p = $s;
        $check(chr($s) . $c->encrypt(hexf($w[3]), $p) === hexf($w[4]), "encrypt $w[1] $w[2] " . substr($w[3], 0, 40));
        break;
    case 'decrypt':
        $c = new SvCipher(sv_parse_key($keys[$w[1]]));
        $p = (int)$w[2];
        $text = hexf($w[3]);
        $check($c->decrypt($text, $p) === hexf($w[4]), "decrypt $w[1] $w[2] " . substr($w[3], 0, 40));
        // The same text in pieces, cut at every place, for texts that Encrypt can write.
        if (!preg_match('/~(?![A-P][k-z])/', $text) && strlen($text) < 3000) {
            for ($cut = 0; $cut <= strlen($text); $cut += 1 + intdiv(strlen($text), 50)) {
                $st = new SvDecipherStream($c, (int)$w[2]);
                $got = $st->feed(substr($text, 0, $cut), false) . $st->feed(substr($text, $cut, 1), false)
                    . $st->feed((string)substr($text, $cut + 1), true);
                $check($got === hexf($w[4]), "decrypt in pieces at $cut $w[1] $w[2] " . substr($w[3], 0, 40));
            }
        }
        break;
    }
}
echo "$passed passed, $failed failed, 0 skipped\n";
exit($failed ? 1 : 0);
