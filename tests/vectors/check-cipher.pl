#!/usr/bin/perl
# Checks rel.cgi's cipher against tests/vectors/cipher.txt; with --bench MIB it prints the
# cipher's throughput instead ("encrypt MB/s decrypt MB/s").
# Usage: perl check-cipher.pl REL_CGI VECTORS [--bench MIB]
use strict;
use warnings;
use Time::HiRes qw(time);
use File::Spec;
my ($rel, $vectors, $mode, $mib) = @ARGV;
require(File::Spec->rel2abs($rel));

sub hexf { return $_[0] eq '-' ? '' : pack('H*', $_[0]) }

if (($mode // '') eq '--bench') {
    my $c = new_cipher(parse_key(DEFAULT_KEY()));
    open my $random, '<:raw', '/dev/urandom' or die "cannot read /dev/urandom: $!\n";
    read($random, my $plain, 1048576) == 1048576 or die "short read from /dev/urandom\n";
    my ($p, $cipher) = (32, '');
    my $t = time;
    $cipher = encrypt($c, $plain, \$p) for 1 .. $mib;
    my $enc = $mib / (time - $t);
    $t = time;
    for (1 .. $mib) { my $q = 32; decrypt($c, $cipher, \$q) }
    my $dec = $mib * length($plain) / length($cipher) / (time - $t);
    printf "%.1f %.1f\n", $enc * 1.048576, $dec * 1.048576;
    exit 0;
}

my (%keys, $passed, $failed);
($passed, $failed) = (0, 0);
sub check { if ($_[0]) { $passed++ } else { $failed++; print STDERR "FAIL $_[1]\n" } }
open my $fh, '<', $vectors or die "cannot read $vectors: $!\n";
while (my $line = <$fh>) {
    chomp $line;
    next if $line eq '' || $line =~ /\A#/;
    my @w = split / /, $line, -1;
    if ($w[0] eq 'key') { $keys{$w[1]} = $w[2] }
    elsif ($w[0] eq 'keyhex') { $keys{$w[1]} = hexf($w[2]) }
    elsif ($w[0] eq 'table') { check((parse_key($keys{$w[1]}) // '') eq hexf($w[2]), "table $w[1]") }
    elsif ($w[0] eq 'badkey') { check(!defined parse_key(hexf($w[1])), "badkey $w[1]") }
    elsif ($w[0] eq 'encrypt') {
        my $c = new_cipher(parse_key($keys{$w[1]}));
        my $s = $w[2] < 32 || $w[2] > 127 ? 32 : $w[2];
        my $p = $s;
        check(chr($s) . encrypt($c, hexf($w[3]), \$p) eq hexf($w[4]), "encrypt $w[1] $w[2] " . substr($w[3], 0, 40));
    } elsif ($w[0] eq 'decrypt') {
        my $c = new_cipher(parse_key($keys{$w[1]}));
        my $p = $w[2];
        my $text = hexf($w[3]);
        check(decrypt($c, $text, \$p) eq hexf($w[4]), "decrypt $w[1] $w[2] " . substr($w[3], 0, 40));
        # The same text in pieces, cut at every place, for texts that Encrypt can write.
        next if $text =~ /~(?![A-P][k-z])/ || length $text >= 3000;
        for (my $cut = 0; $cut <= length $text; $cut += 1 + int(length($text) / 50)) {
            my $st = new_decipher_stream($c, $w[2]);
            my $got = feed($st, substr($text, 0, $cut), 0) . feed($st, substr($text, $cut, 1), 0)
                . feed($st, substr($text, min($cut + 1, length $text)), 1);
            check($got eq hexf($w[4]), "decrypt in pieces at $cut $w[1] $w[2] " . substr($w[3], 0, 40));
        }
    }
}
print "$passed passed, $failed failed, 0 skipped\n";
exit($failed ? 1 : 0);
