#!/usr/bin/perl
# rel.cgi: a Sorvel relay for web hosts that run Perl CGI programs (Perl 5.32 or later,
# core modules, IO::Socket::SSL for https targets). It takes the enciphered request that
# Sorvel posts, fetches the page from the origin and returns the origin's answer
# enciphered, streaming large bodies both ways. It writes the origin request itself, so the
# browser's header lines go on in their order and spelling.
#
# Deploying: upload rel.cgi (mode 0755), and rel-config.pl with your own RandKey beside it,
# refused to the web server (see "Deploying a relay" in Sorvel's README).
use strict;
use warnings;
use feature 'bitwise';
no warnings 'experimental::bitwise';
use IO::Socket::IP;
use Socket qw(getaddrinfo inet_pton inet_ntop AF_INET AF_INET6 SOCK_STREAM SOL_SOCKET SO_RCVTIMEO SO_SNDTIMEO
              AI_NUMERICHOST);
use File::Basename qw(dirname);
use Digest::SHA qw(sha256 hmac_sha256_hex);

use constant NAME        => 'rel.cgi';
use constant VERSION     => '0.1.0';
use constant HOLD        => 1048576;     # bodies up to this size are held whole; larger ones stream
use constant HEAD_MAX    => 1048576;     # the origin's answer head, all its lines together
use constant MAX_HEAD    => 16777216;    # the largest envelope head the relay reads
use constant IDLE        => 60;          # seconds without progress before a fetch gives up
use constant PROBE_URL   => 'http://sorvel-probe.invalid/';
use constant CHECK_LABEL => 'sorvel-keycheck-v1';
# The methods an envelope may name.
my %METHODS = map { $_ => 1 } qw(GET POST HEAD PUT PATCH DELETE OPTIONS);
use constant DEFAULT_KEY => '34,82,81,98,41,97,31,68,80,34,6,23,38,52,81,86,68,55,93,43,52,65,93,46,95,69,8,54,55,'
    . '37,13,14,23,55,62,48,59,23,75,46,23,3,86,1,78,36,16,18,39,4,66,5,70,74,42,11,27,41,60,85,32,92,65,99,47,66,98,'
    . '26,33,19,64,10,96,48,87,11,95,51,63,89,72,71,77,50,57,89,49,62,90,62,75,52,91,89,32,72,34,41,87,72,41,18,39,81,'
    . '87,10,37,82,23,27,79,97,67,72,38,51,11,73,76,23,7,91,83,20,20,55,96,32';

our $CONFIG_FILE = dirname(__FILE__) . '/rel-config.pl';

# ----------------------------------------------------------------------------------------
# The relay cipher: a position-keyed XOR over 128 key bytes, an offset of 47 and a
# three-character escape ("~", "A".."P" for the high nibble, "z".."k" for the low one) for
# values below 32, "|" and "~". Worked block-wise: XOR with a key stream, then tr and s///.

my (@ESCAPE, %UNESCAPE);
for my $v (0 .. 255) {
    my $e = '~' . chr(65 + ($v >> 4)) . chr(122 - ($v & 15));
    $ESCAPE[$v] = $e;
    $UNESCAPE{substr($e, 1)} = chr($v);
}

sub new_cipher {
    my ($table) = @_;
    return { table => $table, stream => '' };
}

sub key_stream {
    my ($c, $p, $n) = @_;
    $c->{stream} = $c->{table} x (int(($p + $n) / 128) + 1) if length($c->{stream}) < $p + $n;
    return substr($c->{stream}, $p, $n);
}

# Cipher text of $plain from key position $$p, without a start character; $$p advances.
sub encrypt {
    my ($c, $plain, $p) = @_;
    my $out = '';
    for (my $at = 0; $at < length $plain; $at += HOLD) {
        my $x = substr($plain, $at, HOLD) ^. key_stream($c, $$p, min(HOLD, length($plain) - $at));
        $$p = ($$p + length $x) & 127;
        $x =~ tr/\x00-\xff/\x2f-\xff\x00-\x2e/;
        $x =~ s/([\x00-\x1f|~])/$ESCAPE[ord $1]/g;
        $out .= $x;
    }
    return $out;
}

# Plain text of a cipher text from key position $$p, zero bytes kept; $$p advances.
sub decrypt {
    my ($c, $t, $p) = @_;
    return decrypt_bytewise($c, $t, $p) if $t =~ /~(?![A-P][k-z])/;
    $t =~ tr/\x00-\x1f//d;
    $t =~ s/~([A-P][k-z])/$UNESCAPE{$1}/g;
    $t =~ tr/\x2f-\xff\x00-\x2e/\x00-\xff/;
    my $out = $t ^. key_stream($c, $$p, length $t);
    $$p = ($$p + length $t) & 127;
    return $out;
}

# The same, one byte at a time, for texts with escapes that Encrypt never writes.
sub decrypt_bytewise {
    my ($c, $t, $p) = @_;
    my $out = '';
    my $n = length $t;
    for (my $i = 0; $i < $n; $i++) {
        my $v = ord substr($t, $i, 1);
        next if $v <= 31;
        if ($v == 126 && $i + 2 < $n) {
            $v = 16 * ((ord(substr($t, $i + 1, 1)) - 65) & 15) + ((122 - ord(substr($t, $i + 2, 1))) & 15);
            $i += 2;
        }
        $out .= chr((($v - 47) & 255) ^ ord(substr($c->{table}, $$p, 1)));
        $$p = ($$p + 1) & 127;
    }
    return $out;
}

# Deciphering of a cipher text that arrives in pieces: an escape cut by a piece's end waits
# for the next piece.
sub new_decipher_stream {
    my ($c, $pos) = @_;
    return { cipher => $c, pos => $pos, pending => '' };
}

sub feed {
    my ($s, $piece, $last) = @_;
    my $t = $s->{pending} . $piece;
    $s->{pending} = '';
    if (!$last) {
        my $n = length $t;
        my $cut = ($n >= 1 && substr($t, -1) eq '~') ? $n - 1 : ($n >= 2 && substr($t, -2, 1) eq '~') ? $n - 2 : $n;
        $s->{pending} = substr($t, $cut);
        $t = substr($t, 0, $cut);
    }
    return decrypt($s->{cipher}, $t, \$s->{pos});
}

sub min { return $_[0] < $_[1] ? $_[0] : $_[1] }

# The 128 key bytes of a key text of 128 comma-separated integers, or undef. A field is an
# optional run of blanks, an optional sign, then decimal digits or hexadecimal ones after
# "$", "x" or "0x"; it must fit 32 bits. Each entry keeps the low 8 bits.
sub parse_key {
    my ($text) = @_;
    no warnings qw(portable overflow);
    my @fields = split /,/, $text, -1;
    return undef unless @fields == 128;
    my $table = '';
    for my $f (@fields) {
        return undef unless $f =~ /\A *([+-]?)(?:(\$|0[xX]|[xX])([0-9a-fA-F]+)|([0-9]+))\z/;
        my ($sign, $hex) = ($1, $2);
        my $digits = defined $hex ? $3 : $4;
        $digits =~ s/\A0+(?=.)//;
        return undef if length $digits > 10;
        my $v = defined $hex ? hex $digits : 0 + $digits;
        if (defined $hex) {
            return undef if $v > 0xFFFFFFFF;
            $v -= 4294967296 if $v > 0x7FFFFFFF;
        }
        $v = -$v if $sign eq '-';
        return undef if $v < -2147483648 || $v > 2147483647;
        $table .= chr($v & 255);
    }
    return $table;
}

# The key start character of a plain answer: its byte at 1-based position L div 2 of the
# first HOLD bytes (L their length), or the blank for "|", a byte outside 32..127 or an
# answer shorter than two bytes.
sub start_char {
    my ($held) = @_;
    my $l = min(length $held, HOLD);
    return ' ' if $l < 2;
    my $c = ord substr($held, int($l / 2) - 1, 1);
    return ($c == 124 || $c < 32 || $c > 127) ? ' ' : chr $c;
}

# ----------------------------------------------------------------------------------------
# Header lines.

my @HOP_BY_HOP = qw(connection keep-alive proxy-authenticate proxy-authorization proxy-connection te trailer
                    transfer-encoding upgrade);

# The name of a "name: value" line, or undef when the line is not one (a control byte other
# than the tab would smuggle a second line).
sub header_name {
    my ($line) = @_;
    return $line =~ /\A([!#\$%&'*+\-.^_`|~0-9A-Za-z]+):[^\x00-\x08\x0a-\x1f\x7f]*\z/ ? $1 : undef;
}

# Drops malformed lines, the hop-by-hop ones, the names Connection and Proxy-Connection
# list, and @extra (lower case).
sub filter_headers {
    my ($lines, @extra) = @_;
    my %dropped = map { $_ => 1 } @HOP_BY_HOP, @extra;
    for my $line (@$lines) {
        my $name = header_name($line);
        next unless defined $name && $name =~ /\A(?:proxy-)?connection\z/i;
        for my $token (split /,/, substr($line, length($name) + 1)) {
            $token =~ s/\A[ \t]+|[ \t]+\z//g;
            $dropped{lc $token} = 1 if $token ne '';
        }
    }
    return [grep { my $n = header_name($_); defined $n && !$dropped{lc $n} } @$lines];
}

sub header_value {
    my ($line) = @_;
    my $v = substr($line, index($line, ':') + 1);
    $v =~ s/\A[ \t]+|[ \t]+\z//g;
    return $v;
}

# ----------------------------------------------------------------------------------------
# Targets and the fence around non-public addresses.

# [scheme, host (IPv6 without brackets), port, Host line value, request target], or a
# reason text.
sub parse_target {
    my ($url) = @_;
    # A CR, LF or blank would end the request line early and let the rest pass as lines (or
    # a second request) of the envelope's writer's choosing.
    return 'the target URL holds control characters or blanks' if $url =~ /[\x00-\x20\x7f]/;
    return 'the target is not an absolute http URL' unless $url =~ m{\A([A-Za-z][A-Za-z0-9+.\-]*)://};
    my $scheme = lc $1;
    return qq{the URL scheme "$1" is not fetched; the relay fetches http and https URLs only}
        unless $scheme eq 'http' || $scheme eq 'https';
    my $rest = substr($url, length($1) + 3);
    my ($authority) = $rest =~ m{\A([^/?#]*)};
    return 'the target URL holds credentials, which the relay does not send' if index($authority, '@') >= 0;
    return 'the target URL has no valid host' unless $authority =~ /\A(\[([0-9A-Fa-f:.]+)\]|[^\[\]:]+)(?::([0-9]*))?\z/;
    my ($hostpart, $v6, $porttext) = ($1, $2, $3);
    my $host = defined $v6 ? $v6 : $hostpart;
    my $default = $scheme eq 'https' ? 443 : 80;
    my $port = defined $porttext && $porttext ne '' ? $porttext : $default;
    return 'the target URL has no valid port' if length $port > 5 || $port < 1 || $port > 65535;
    $port += 0;
    my $target = substr($rest, length $authority);
    $target =~ s/#.*\z//s;
    $target = "/$target" unless $target =~ m{\A/};
    return [$scheme, $host, $port, $hostpart . ($port != $default ? ":$port" : ''), $target];
}

sub packed {
    my ($text) = @_;
    return index($text, ':') >= 0 ? inet_pton(AF_INET6, $text) : inet_pton(AF_INET, $text);
}

# Whether a packed address (4 or 16 bytes) lies in a prefix given as text.
sub in_prefix {
    my ($addr, $prefix) = @_;
    my ($net, $bits) = split m{/}, $prefix;
    my $n = packed($net);
    return 0 unless length $n == length $addr;
    my $bytes = int($bits / 8);
    my $rest = $bits % 8;
    return 0 unless substr($addr, 0, $bytes) eq substr($n, 0, $bytes);
    return 1 unless $rest;
    my $mask = (0xFF << (8 - $rest)) & 0xFF;
    return (ord(substr($addr, $bytes, 1)) & $mask) == (ord(substr($n, $bytes, 1)) & $mask);
}

# Whether a relay on a public server must not connect to this address: every block of the
# IANA special-purpose registries that is not globally reachable, multicast, site-local,
# Teredo, and NAT64, 6to4 and IPv4-mapped addresses by the IPv4 address they hold.
my @REACHABLE6 = qw(2001:1::1/128 2001:1::2/128 2001:1::3/128 2001:3::/32 2001:4:112::/48 2001:20::/28 2001:30::/28);
my @REFUSED6 = qw(::/96 64:ff9b:1::/48 100::/64 100:0:0:1::/64 2001::/23 2001:db8::/32 3fff::/20 5f00::/16 fc00::/7
                  fe80::/10 fec0::/10 ff00::/8);
my @REFUSED4 = qw(0.0.0.0/8 10.0.0.0/8 100.64.0.0/10 127.0.0.0/8 169.254.0.0/16 172.16.0.0/12 192.0.0.0/24
                  192.0.2.0/24 192.88.99.0/24 192.168.0.0/16 198.18.0.0/15 198.51.100.0/24 203.0.113.0/24
                  224.0.0.0/4 240.0.0.0/4);

sub address_refused {
    my ($addr) = @_;
    if (length $addr == 16) {
        return address_refused(substr($addr, 12, 4)) if in_prefix($addr, '::ffff:0:0/96') || in_prefix($addr, '64:ff9b::/96');
        return address_refused(substr($addr, 2, 4)) if in_prefix($addr, '2002::/16');
        for (@REACHABLE6) { return 0 if in_prefix($addr, $_) }
        for (@REFUSED6) { return 1 if in_prefix($addr, $_) }
        return 0;
    }
    return 0 if in_prefix($addr, '192.0.0.9/32') || in_prefix($addr, '192.0.0.10/32');
    for (@REFUSED4) { return 1 if in_prefix($addr, $_) }
    return 0;
}

# Ports that browsers never fetch from (the Fetch standard's "bad ports").
my %BAD_PORTS = map { $_ => 1 } (0, 1, 7, 9, 11, 13, 15, 17, 19, 20, 21, 22, 23, 25, 37, 42, 43, 53, 69, 77, 79,
    87, 95, 101, 102, 103, 104, 109, 110, 111, 113, 115, 117, 119, 123, 135, 137, 139, 143, 161, 179, 389, 427,
    465, 512, 513, 514, 515, 526, 530, 531, 532, 540, 548, 554, 556, 563, 587, 601, 636, 989, 990, 993, 995,
    1719, 1720, 1723, 2049, 3659, 4045, 4190, 5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697,
    10080);

# Every address of a host as text, or an empty list when it does not resolve.
sub resolve {
    my ($host) = @_;
    my ($err, @res) = getaddrinfo($host, undef, { socktype => SOCK_STREAM });
    return () if $err;
    my (@found, %seen);
    for my $r (@res) {
        my $text;
        if ($r->{family} == AF_INET) {
            $text = inet_ntop(AF_INET, (Socket::unpack_sockaddr_in($r->{addr}))[1]);
        } elsif ($r->{family} == AF_INET6) {
            $text = inet_ntop(AF_INET6, (Socket::unpack_sockaddr_in6($r->{addr}))[1]);
        } else {
            next;
        }
        push @found, $text unless $seen{$text}++;
    }
    return @found;
}

# ----------------------------------------------------------------------------------------
# Answers.

sub error_answer {
    my ($status, $reason, $text) = @_;
    my $body = NAME . ": $text\n";
    return "HTTP/1.1 $status $reason\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
        . length($body) . "\r\n\r\n" . $body;
}

sub bad_gateway { return error_answer(502, 'Bad Gateway', $_[0]) }

sub probe_answer {
    my $body = 'sorvel-probe ok ' . NAME . ' ' . VERSION . "\n";
    return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " . length($body) . "\r\n\r\n" . $body;
}

sub write_all {
    my ($fh, $bytes) = @_;
    my $done = 0;
    while ($done < length $bytes) {
        my $n = syswrite($fh, $bytes, length($bytes) - $done, $done);
        die "write failed: $!\n" unless defined $n && $n > 0;
        $done += $n;
    }
}

# An answer of the relay's own web server, in plain text (never holding "|").
sub plain_exit {
    my ($status, $text, @extra) = @_;
    write_all(\*STDOUT, "Status: $status\r\n" . join('', map { "$_\r\n" } @extra)
        . "Content-Type: text/plain\r\n\r\n" . NAME . ": $text\n");
    exit 0;
}

# The key check: HMAC-SHA-256 keyed by SHA-256 of the label and the 128 key bytes. The
# answer's check is worked out as its plain bytes pass (HMAC's inner and outer hashes).
sub check_key { return sha256(CHECK_LABEL . $_[0]) }

sub new_check {
    my ($key) = @_;
    my $k = $key . ("\0" x (64 - length $key));
    my $inner = Digest::SHA->new(256);
    $inner->add($k ^. ("\x36" x 64));
    return { inner => $inner, outer => $k ^. ("\x5c" x 64) };
}

sub check_hex {
    my ($check) = @_;
    return Digest::SHA->new(256)->add($check->{outer}, $check->{inner}->digest)->hexdigest;
}

# The enciphered answer towards the proxy: "|", start character, cipher text, and the
# closing "|" once the plain answer is complete, then the key check of the plain answer
# ("sorvel-check:", hex, CR LF). Nothing is sent before HOLD bytes are held or the answer
# is complete, so that the start character is the held text's middle.
# Whether two hex texts are equal, in a time that does not tell where they differ.
sub same_check {
    my ($x, $y) = @_;
    return 0 unless length $x == length $y && length $x;
    my $diff = 0;
    $diff |= ord(substr($x, $_, 1)) ^ ord(substr($y, $_, 1)) for 0 .. length($x) - 1;
    return $diff == 0;
}

sub new_answer {
    my ($c, $key) = @_;
    return { cipher => $c, held => '', started => 0, pos => 0, key => $key, check => new_check($key) };
}

# Drops what is held, before anything was sent (for an answer of the relay's own).
sub answer_discard {
    my ($a) = @_;
    $a->{held} = '';
    $a->{check} = new_check($a->{key});
}

sub answer_write {
    my ($a, $plain) = @_;
    $a->{check}{inner}->add($plain);
    $a->{held} .= $plain;
    answer_begin($a) if !$a->{started} && length $a->{held} >= HOLD;
    answer_send($a) if $a->{started} && length $a->{held} >= 131072;
}

sub answer_finish {
    my ($a) = @_;
    answer_begin($a) unless $a->{started};
    answer_send($a);
    write_all(\*STDOUT, '|sorvel-check:' . check_hex($a->{check}) . "\r\n");
}

sub answer_begin {
    my ($a) = @_;
    my $start = start_char($a->{held});
    $a->{pos} = ord $start;
    $a->{started} = 1;
    write_all(\*STDOUT, "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n|$start");
}

sub answer_send {
    my ($a) = @_;
    write_all(\*STDOUT, encrypt($a->{cipher}, $a->{held}, \$a->{pos}));
    $a->{held} = '';
}

# ----------------------------------------------------------------------------------------
# The origin connection: a buffered reader that gives up after IDLE seconds without data.

sub conn_fill {
    my ($conn) = @_;
    my $n = sysread($conn->{sock}, my $buf, 262144);
    if (!defined $n) {
        die { fault => ($!{EAGAIN} || $!{EWOULDBLOCK}) ? 'the origin did not answer in time'
                                                        : "the connection to the origin failed: $!" };
    }
    $conn->{eof} = 1 if $n == 0;
    $conn->{buf} .= $buf;
    return $n;
}

# One line ended by LF (its CR LF or LF removed), or undef at the end of the stream; a line
# of more than $max bytes, its end included, is a fault.
sub conn_line {
    my ($conn, $max) = @_;
    while ((my $i = index($conn->{buf}, "\n")) < 0) {
        die { fault => "the origin's answer head is too large" } if length $conn->{buf} > $max;
        return undef if $conn->{eof} || !conn_fill($conn);
    }
    my $i = index($conn->{buf}, "\n");
    die { fault => "the origin's answer head is too large" } if $i + 1 > $max;
    my $line = substr($conn->{buf}, 0, $i);
    substr($conn->{buf}, 0, $i + 1) = '';
    $line =~ s/\r\z//;
    return $line;
}

# Up to $max bytes of the body, or '' at the end of the stream.
sub conn_read {
    my ($conn, $max) = @_;
    conn_fill($conn) if $conn->{buf} eq '' && !$conn->{eof};
    my $piece = substr($conn->{buf}, 0, $max);
    substr($conn->{buf}, 0, length $piece) = '';
    return $piece;
}

sub connect_origin {
    my ($config, $scheme, $host, $port, @addresses) = @_;
    my ($sock, $error);
    for my $addr (@addresses) {
        $sock = IO::Socket::IP->new(PeerHost => $addr, PeerPort => $port, Type => SOCK_STREAM, Timeout => 30);
        last if $sock;
        $error = $@ || "$!";
    }
    unless ($sock) {
        $error =~ s/\AIO::Socket::IP: //;
        $error =~ s/\Aconnect: //;
        die { fault => "cannot connect to the origin: $error" };
    }
    my $timeout = pack('l!l!', IDLE, 0);
    setsockopt($sock, SOL_SOCKET, SO_RCVTIMEO, $timeout);
    setsockopt($sock, SOL_SOCKET, SO_SNDTIMEO, $timeout);
    return $sock if $scheme eq 'http';
    die { fault => 'https targets need the Perl module IO::Socket::SSL on the relay host' }
        unless eval { require IO::Socket::SSL; 1 };
    my $literal = $host =~ /\A[0-9.]+\z/ || index($host, ':') >= 0;
    my %ca = $config->{CaFile} ne '' ? (SSL_ca_file => $config->{CaFile}) : ();
    IO::Socket::SSL->start_SSL($sock,
        SSL_verify_mode => IO::Socket::SSL::SSL_VERIFY_PEER(),
        SSL_verifycn_scheme => 'http',
        SSL_verifycn_name => $host,
        ($literal ? () : (SSL_hostname => $host)),
        %ca,
        Timeout => 30)
        or die { fault => 'the TLS connection to the origin failed: ' . (IO::Socket::SSL::errstr() || $!) };
    return $sock;
}

# ----------------------------------------------------------------------------------------
# One relay request.

sub load_config {
    my %config = (RandKey => '', AllowPrivateTargets => 0, CaFile => '');
    if (-e $CONFIG_FILE) {
        my $got = do $CONFIG_FILE;
        plain_exit('500 Internal Server Error', 'rel-config.pl cannot be read: ' . ($@ || $! || 'it returns no hash'))
            unless ref $got eq 'HASH';
        %config = (%config, %$got);
    }
    $config{table} = parse_key($config{RandKey} eq '' ? DEFAULT_KEY : $config{RandKey});
    plain_exit('500 Internal Server Error',
               'RandKey in rel-config.pl is not 128 integers separated by commas; the relay does not start')
        unless defined $config{table};
    $config{CaFile} //= '';
    return \%config;
}

# Reads the request body and returns [method, url, header lines, body so far, more], more
# being undef when the whole body is in hand, else [decipher stream, bytes left]; or undef
# when the body is no envelope. A body of up to HOLD bytes is read whole.
sub read_envelope {
    my ($c, $length) = @_;
    return undef if $length < 1 || !sysread(STDIN, my $first, 1);
    return undef if ord $first < 32 || ord $first > 127;
    my $left = $length - 1;
    my $stream = new_decipher_stream($c, ord $first);
    my $read = sub {
        my $n = sysread(STDIN, my $piece, min($left, 262144));
        return undef unless $n;    # the body ended before CONTENT_LENGTH bytes
        $left -= $n;
        return feed($stream, $piece, $left == 0);
    };
    my ($plain, $url_end, $method, $post) = ('', -1, undef, 0);
    while (1) {
        if ($left > 0) {
            my $piece = $read->();
            return undef unless defined $piece;
            $plain .= $piece;
        } else {
            $plain .= feed($stream, '', 1);
        }
        if (!defined $method) {
            my $bar = index(substr($plain, 0, 9), '|');
            if ($bar < 0) {
                return undef if length $plain >= 9;
            } else {
                $method = substr($plain, 0, $bar);
                return undef unless $METHODS{$method};
                $post = $method eq 'POST';
            }
        }
        $url_end = index($plain, '|', length($method) + 1) if defined $method && $url_end < 0;
        # Any method may come in the body form (a POST always does).
        if (defined $method && $url_end >= 0 && length $plain > $url_end + 1) {
            # The header block ends at the first "|" that begins a line.
            my $sep = substr($plain, $url_end + 1, 1) eq '|' ? $url_end - 1 : index($plain, "\r\n|", $url_end + 1);
            if ($sep >= $url_end - 1) {
                my $block = substr($plain, $url_end + 1, $sep + 2 - $url_end - 1);
                my $body = substr($plain, $sep + 3);
                while ($left > 0 && length $body <= HOLD) {
                    my $piece = $read->();
                    return undef unless defined $piece;
                    $body .= $piece;
                }
                my $from = length($method) + 1;
                return [$method, substr($plain, $from, $url_end - $from), block_lines($block), $body,
                        $left > 0 ? [$stream, $left] : undef, 1];
            }
        }
        if ($left == 0) {
            return undef unless defined $method && !$post && $url_end >= 0;
            my $block = substr($plain, $url_end + 1);
            return undef if $block ne '' && substr($block, -2) ne "\r\n";
            my $from = length($method) + 1;
            return [$method, substr($plain, $from, $url_end - $from), block_lines($block), '', undef, 0];
        }
        return undef if length $plain > MAX_HEAD;
    }
}

# The lines of a header block (each ended by CR LF).
sub block_lines {
    my ($block) = @_;
    return [] if $block eq '';
    return [split /\r\n/, substr($block, 0, -2), -1];
}

sub main {
    binmode STDIN;
    binmode STDOUT;
    $SIG{PIPE} = 'IGNORE';
    my $config = load_config();
    plain_exit('405 Method Not Allowed', 'the relay takes POST requests only', 'Allow: POST')
        unless ($ENV{REQUEST_METHOD} // '') eq 'POST';
    my $length = $ENV{CONTENT_LENGTH} // '';
    plain_exit('411 Length Required', 'the request has no valid CONTENT_LENGTH') unless $length =~ /\A[0-9]{1,15}\z/;
    my $c = new_cipher($config->{table});
    my $envelope = read_envelope($c, $length);
    plain_exit('400 Bad Request',
               'the request body does not decipher to a relay envelope (is the RandKey the same on both sides?)')
        unless $envelope;
    my ($method, $url, $lines, $body, $more, $body_form) = @$envelope;
    # The proxy's key check of the envelope's head; without one (an older Sorvel) the request
    # is served unchecked.
    my $key = check_key($config->{table});
    my $sent = $ENV{HTTP_X_SORVEL_CHECK} // '';
    $sent =~ s/\A[ \t]+|[ \t]+\z//g;
    if ($sent ne '') {
        my $head = "$method|$url|" . join('', map { "$_\r\n" } @$lines) . ($body_form ? '|' : '');
        plain_exit('400 Bad Request', "key mismatch: the request's key check differs (is the RandKey the same on both sides?)")
            unless same_check(hmac_sha256_hex($head, $key), lc $sent);
    }
    my $answer = new_answer($c, $key);
    if ($method eq 'GET' && $url eq PROBE_URL) {
        answer_write($answer, probe_answer());
        answer_finish($answer);
        return;
    }
    my $ok = eval { fetch($config, $answer, $method, $url, $lines, $body, $more, $body_form); 1 };
    my $error = $@;
    if (!$ok) {
        # After the answer began, a broken fetch ends it without its closing "|".
        return if $answer->{started};
        answer_discard($answer);
        answer_write($answer, ref $error eq 'HASH' ? ($error->{answer} // bad_gateway($error->{fault}))
                                                   : bad_gateway("the relay failed: $error"));
    }
    answer_finish($answer);
}

# Fetches the target into the answer; dies with {fault => text} or {answer => plain answer}.
sub fetch {
    my ($config, $answer, $method, $url, $lines, $body, $more, $body_form) = @_;
    my $target = parse_target($url);
    die { fault => $target } unless ref $target;
    my ($scheme, $host, $port, $host_line, $path) = @$target;
    my $allow = $config->{AllowPrivateTargets} && $config->{AllowPrivateTargets} ne 'false';
    die { answer => error_answer(403, 'Forbidden', "the target port $port is one that browsers never fetch "
              . 'from; the relay does not connect to it unless AllowPrivateTargets is set in rel-config.pl') }
        if !$allow && $BAD_PORTS{$port};
    my @addresses = resolve($host);
    die { fault => "cannot resolve the origin's host name" } unless @addresses;
    if (!$allow) {
        for my $a (@addresses) {
            die { answer => error_answer(403, 'Forbidden', "the target address $a is not a public address; the "
                      . 'relay does not fetch from such addresses unless AllowPrivateTargets is set in rel-config.pl') }
                if address_refused(packed($a));
        }
    }
    # The body form sends its body, with whatever method the envelope names.
    my $post = $body_form;
    my $request = "$method $path HTTP/1.1\r\nHost: $host_line\r\n";
    $request .= "$_\r\n" for @{filter_headers($lines, qw(host content-length expect))};
    my $declared;
    if ($post && $more) {
        for (@$lines) {
            my $n = header_name($_);
            $declared = 0 + header_value($_) if defined $n && lc $n eq 'content-length' && header_value($_) =~ /\A[0-9]{1,15}\z/;
        }
        $request .= defined $declared ? "Content-Length: $declared\r\n" : "Transfer-Encoding: chunked\r\n";
    } elsif ($post) {
        $request .= 'Content-Length: ' . length($body) . "\r\n";
    }
    $request .= "\r\n";
    my $sock = connect_origin($config, $scheme, $host, $port, @addresses);
    my $send = sub {
        eval { write_all($sock, $_[0]); 1 } or die { fault => 'the origin stopped reading the request' };
    };
    $send->($request . ($more ? '' : $body));
    if ($more) {
        # A large body goes on as it is deciphered.
        my ($stream, $left) = @$more;
        my $sent = 0;
        my $piece = $body;
        while (1) {
            $piece = substr($piece, 0, $declared - $sent) if defined $declared && $sent + length $piece > $declared;
            $sent += length $piece;
            $send->(defined $declared ? $piece : sprintf("%x\r\n%s\r\n", length $piece, $piece)) if length $piece;
            last if $left == 0;
            my $n = sysread(STDIN, my $cipher, min($left, 262144));
            die { fault => 'the request body ended early' } unless $n;
            $left -= $n;
            $piece = feed($stream, $cipher, $left == 0);
        }
        die { fault => 'the request body is shorter than its Content-Length' } if defined $declared && $sent < $declared;
        $send->("0\r\n\r\n") unless defined $declared;
    }
    read_answer($sock, $answer, $method eq 'HEAD');
    close $sock;
}

# Reads the origin's answer and writes the plain answer for the browser into $answer.
sub read_answer {
    my ($sock, $answer, $head_only) = @_;
    my $conn = { sock => $sock, buf => '', eof => 0 };
    my ($status, @headers, $code);
    # The whole head, interim answers included, takes at most HEAD_MAX bytes.
    my $left = HEAD_MAX;
    my $line_of = sub {
        my $line = conn_line($conn, $left);
        $left -= length($line) + 2 if defined $line;
        return $line;
    };
    while (1) {
        $status = $line_of->();
        die { fault => 'the origin sent no status line' } unless defined $status && $status =~ m{\AHTTP/\d\.\d (\d{3})};
        $code = $1;
        @headers = ();
        while (1) {
            my $line = $line_of->();
            die { fault => "the origin's answer head ended early" } unless defined $line;
            last if $line eq '';
            push @headers, $line;
        }
        last unless $code >= 100 && $code < 200 && $code != 101;    # an interim answer: the final one follows
    }
    die { fault => "the origin's answer head holds a lone CR" } if grep { index($_, "\r") >= 0 } $status, @headers;
    my (%lengths, $coding);
    for my $h (@headers) {
        my $n = lc(header_name($h) // '');
        if ($n eq 'content-length') {
            for (split /,/, header_value($h)) { s/\A[ \t]+|[ \t]+\z//g; $lengths{$_} = 1 }
        } elsif ($n eq 'transfer-encoding') {
            $coding = lc header_value($h);
        }
    }
    die { fault => "the origin's answer head has conflicting framing" }
        if keys %lengths > 1 || (%lengths && defined $coding);
    my ($length) = keys %lengths;
    my $head = "$status\r\n" . join('', map { "$_\r\n" } @{filter_headers(\@headers, 'content-length')});
    if ($head_only) {
        # The answer to HEAD: its head alone, with the origin's length of what a GET would get.
        $head .= "Content-Length: $length\r\n" if defined $length && $length =~ /\A[0-9]{1,18}\z/;
        answer_write($answer, "$head\r\n");
        return;
    }
    if (($code >= 100 && $code < 200) || $code == 204 || $code == 304) {
        answer_write($answer, "$head\r\n");
        return;
    }
    my $chunked = defined $coding && $coding =~ /(?:\A|,)\s*chunked\s*\z/;
    my $next;    # the next piece of the body, '' at its end
    if ($chunked) {
        my $left = 0;
        $next = sub {
            if ($left == 0) {
                my $size = conn_line($conn, 4096);
                die { fault => 'the origin broke off its answer' } unless defined $size;
                die { fault => "the origin's chunked body is malformed" } unless $size =~ /\A([0-9A-Fa-f]{1,15})(?:[ \t]*;.*)?\z/;
                $left = hex $1;
                if ($left == 0) {
                    while (1) {    # trailers
                        my $t = conn_line($conn, 1048576);
                        die { fault => 'the origin broke off its answer' } unless defined $t;
                        return '' if $t eq '';
                    }
                }
            }
            my $piece = conn_read($conn, $left);
            die { fault => 'the origin broke off its answer' } if $piece eq '';
            $left -= length $piece;
            if ($left == 0) {
                my $end = conn_line($conn, 2);
                die { fault => "the origin's chunked body is malformed" } unless defined $end && $end eq '';
            }
            return $piece;
        };
    } elsif (defined $length && $length =~ /\A[0-9]{1,18}\z/) {
        my $left = 0 + $length;
        answer_write($answer, $head . "Content-Length: $left\r\n\r\n");
        while ($left > 0) {
            my $piece = conn_read($conn, min($left, 262144));
            die { fault => 'the origin broke off its answer' } if $piece eq '';
            $left -= length $piece;
            answer_write($answer, $piece);
        }
        return;
    } else {
        $next = sub { return conn_read($conn, 262144) };    # the body ends with the connection
    }
    # A body of unknown length: held whole up to HOLD bytes, chunked beyond.
    my $held = '';
    while (length $held <= HOLD) {
        my $piece = $next->();
        if ($piece eq '') {
            answer_write($answer, $head . 'Content-Length: ' . length($held) . "\r\n\r\n" . $held);
            return;
        }
        $held .= $piece;
    }
    answer_write($answer, $head . "Transfer-Encoding: chunked\r\n\r\n" . sprintf("%x\r\n", length $held) . "$held\r\n");
    while ((my $piece = $next->()) ne '') {
        answer_write($answer, sprintf("%x\r\n", length $piece) . "$piece\r\n");
    }
    answer_write($answer, "0\r\n\r\n");
}

main() unless caller;
1;
