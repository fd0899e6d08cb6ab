#!/usr/bin/perl
# The appliance's own ICU converter tables, made from the tables of Perl's
# Encode module on the build machine (no network, no input but Encode).
#
#   kedo_ucm.pl ucm <converter name> <Encode name> <file>
#       writes the ICU .ucm table of the converter into the file, for
#       makeconv to compile;
#   kedo_ucm.pl dump <Encode name>
#       writes Encode's own answer for every code of the page and every
#       BMP character, for the tests to hold the compiled converter against:
#       "D <bytes> <code points> <bytes>" for a code that decodes, with the
#       bytes its text encodes to ('-' when Encode cannot write it back),
#       "E <code point> <bytes>" for a character that encodes (all
#       hexadecimal, code points joined by '+');
#   kedo_ucm.pl vendor-table
#       writes the rows of the Shift-JIS vendor table (CP932 codes and the
#       Macintosh Japanese codes of the same characters).
#
# The output depends on Encode's tables alone: every list is walked in code
# order, never in hash order.
use strict;
use warnings;
use Encode ();

# Decodes a whole byte string; undef when Encode refuses it or leaves bytes.
sub decode_all {
    my ($enc, $bytes) = @_;
    my $rest = $bytes;
    my $text = eval { $enc->decode($rest, Encode::FB_CROAK) };
    return (defined $text && length $text && $rest eq '') ? $text : undef;
}

# Encodes a whole text; undef when Encode cannot encode all of it.
sub encode_all {
    my ($enc, $text) = @_;
    my $rest = $text;
    my $bytes = eval { $enc->encode($rest, Encode::FB_CROAK) };
    return (defined $bytes && length $bytes && $rest eq '') ? $bytes : undef;
}

sub encoding {
    my ($name) = @_;
    my $enc = Encode::find_encoding($name) or die "kedo_ucm.pl: Encode has no table named $name\n";
    return $enc;
}

# The codes of a single- or double-byte page, in byte order: a list of
# [bytes, text] and the page's lead bytes with the trail bytes that follow
# them.
sub page_codes {
    my ($enc) = @_;
    my (@codes, %lead, %trail);
    for my $b (0 .. 255) {
        my $text = decode_all($enc, chr $b);
        if (defined $text) {
            push @codes, [chr $b, $text];
            next;
        }
        for my $t (0 .. 255) {
            my $two = chr($b) . chr($t);
            my $text2 = decode_all($enc, $two);
            next unless defined $text2;
            push @codes, [$two, $text2];
            $lead{$b} = 1;
            $trail{$t} = 1;
        }
    }
    return (\@codes, \%lead, \%trail);
}

# The BMP characters (surrogates aside) that Encode encodes, in code order.
sub encoded_characters {
    my ($enc) = @_;
    my @chars;
    for my $c (0 .. 0xFFFF) {
        next if $c >= 0xD800 && $c <= 0xDFFF;
        my $bytes = encode_all($enc, chr $c);
        push @chars, [$c, $bytes] if defined $bytes;
    }
    return @chars;
}

sub hex_bytes { return join '', map { sprintf '\\x%02X', ord } split //, $_[0] }
sub ucm_text  { return join '', map { sprintf '<U%04X>', ord } split //, $_[0] }

# Runs of the set bytes: "40-7e, 80-fc".
sub byte_runs {
    my ($set, $suffix) = @_;
    my @runs;
    my @bytes = sort { $a <=> $b } keys %$set;
    while (@bytes) {
        my $first = shift @bytes;
        my $last = $first;
        $last = shift @bytes while @bytes && $bytes[0] == $last + 1;
        push @runs, ($first == $last ? sprintf('%x', $first) : sprintf('%x-%x', $first, $last)) . $suffix;
    }
    return @runs;
}

sub write_ucm {
    my ($name, $encname, $file) = @_;
    my $enc = encoding($encname);
    my ($codes, $lead, $trail) = page_codes($enc);
    my $double = %$lead ? 1 : 0;
    if ($double) {
        # A high byte the page does not read alone leads a double-byte code
        # even where the table assigns it nothing, as Windows and the
        # Macintosh read it: the unassigned code is one substitution
        # character, and its second byte (which may be '\' or '|') never
        # becomes a character of its own.
        my %single = map { length $_->[0] == 1 ? (ord $_->[0] => 1) : () } @$codes;
        $lead->{$_} = 1 for grep { !$single{$_} } 0x80 .. 0xFF;
    }

    # A code whose text encodes back to it round-trips (|0); one whose text
    # encodes to another code (a duplicate) is read only (|3).  Encode
    # reads the codes that stand for several code points (a character with
    # Apple's variant tag or a combining mark) but does not write them: here
    # they round-trip too, so that a name read from a Macintosh is written
    # back to it unchanged.  Each such sequence belongs to one code (the
    # first, should two share it).
    #
    # Encode's write-only substitutes (the "best fit" of the Windows tables:
    # U+00A5 YEN SIGN written as '\', U+00A6 as '|', accented letters as
    # plain ones) are left out: a character the page lacks becomes the
    # substitution character, never a path separator, a wildcard or another
    # name.
    my @lines;
    my %sequence_taken;
    for my $code (@$codes) {
        my ($bytes, $text) = @$code;
        my $back = encode_all($enc, $text);
        my $flag = (defined $back && $back eq $bytes) ? 0 : 3;
        $flag = 0 if !defined $back && length $text > 1 && !$sequence_taken{$text}++;
        push @lines, [ucm_text($text), hex_bytes($bytes), $flag];
    }
    @lines = sort { $a->[0] cmp $b->[0] || $a->[1] cmp $b->[1] } @lines;

    open my $out, '>', "$file.tmp" or die "kedo_ucm.pl: cannot write $file.tmp: $!\n";
    select $out;
    print "# ICU conversion table $name, made by icudata/kedo_ucm.pl from Perl Encode's $encname.\n";
    printf "<code_set_name>               \"%s\"\n", $name;
    print "<char_name_mask>              \"AXXXX\"\n";
    printf "<mb_cur_max>                  %d\n", $double ? 2 : 1;
    print "<mb_cur_min>                  1\n";
    printf "<uconv_class>                 \"%s\"\n", $double ? 'MBCS' : 'SBCS';
    print "<subchar>                     \\x3F\n";
    if ($double) {
        # Lead bytes lead to the trail state; every other byte is a
        # character of its own (assigned or not).
        my %single = map { $_ => 1 } grep { !$lead->{$_} } 0 .. 255;
        my @state0 = sort { hex((split /[-:]/, $a)[0]) <=> hex((split /[-:]/, $b)[0]) }
            (byte_runs(\%single, ''), byte_runs($lead, ':1'));
        print "<icu:state>                   ", join(', ', @state0), "\n";
        print "<icu:state>                   ", join(', ', byte_runs($trail, '')), "\n";
    }
    print "CHARMAP\n";
    print "$_->[0] $_->[1] |$_->[2]\n" for @lines;
    print "END CHARMAP\n";
    select STDOUT;
    close $out or die "kedo_ucm.pl: cannot write $file.tmp: $!\n";
    # A table is whole or absent: a failed run leaves no half table behind.
    rename "$file.tmp", $file or die "kedo_ucm.pl: cannot rename $file.tmp: $!\n";
}

sub write_dump {
    my ($encname) = @_;
    my $enc = encoding($encname);
    my ($codes) = page_codes($enc);
    for my $code (@$codes) {
        my ($bytes, $text) = @$code;
        my $back = encode_all($enc, $text);
        printf "D %s %s %s\n", unpack('H*', $bytes), join('+', map { sprintf '%04X', ord } split //, $text),
            defined $back ? unpack('H*', $back) : '-';
    }
    printf "E %04X %s\n", $_->[0], unpack('H*', $_->[1]) for encoded_characters($enc);
}

# The vendor's codes are Macintosh Japanese.  A CP932 code pairs with the
# Macintosh code of the same character when the Macintosh table reads and
# writes that character as one code: 79 of the 80 NEC special characters
# 0x8740-0x8799 (0x8794, N-ARY SUMMATION, has no Macintosh code) and the
# ten IBM small Roman numerals 0xFA40-0xFA49.  Six NEC codes are CP932's
# second codes of JIS characters (0x8790-0x8792, 0x8795-0x8797); they pair
# with the Macintosh's JIS codes, which CP932 reads as the same characters.
# The user-defined codes 0xF040-0xF174 stand for characters only the
# Macintosh has, in an order the tables do not give: only their two ends
# are known.
sub write_vendor_table {
    my $cp932 = encoding('cp932');
    my $mac = encoding('MacJapanese');
    my @pairs;
    for my $code (0x8740 .. 0x8799, 0xFA40 .. 0xFA49) {
        my $text = decode_all($cp932, pack 'n', $code);
        next unless defined $text;
        my $vendor = encode_all($mac, $text);
        next unless defined $vendor && length $vendor == 2;
        my $back = decode_all($mac, $vendor);
        next unless defined $back && $back eq $text;
        push @pairs, [$code, unpack('n', $vendor), $text];
    }
    push @pairs, [0xF040, 0x855E, undef], [0xF174, 0xED96, undef];
    for my $pair (sort { $a->[0] <=> $b->[0] } @pairs) {
        my ($code, $vendor, $text) = @$pair;
        my $what = defined $text ? sprintf('U+%04X', ord $text) : 'user-defined';
        printf "    {0x%04X, 0x%04X},  // %s\n", $code, $vendor, $what;
    }
}

my $mode = shift @ARGV // '';
if ($mode eq 'ucm' && @ARGV == 3) {
    write_ucm(@ARGV);
} elsif ($mode eq 'dump' && @ARGV == 1) {
    write_dump(@ARGV);
} elsif ($mode eq 'vendor-table' && !@ARGV) {
    write_vendor_table();
} else {
    die "usage: kedo_ucm.pl ucm <converter> <Encode name> <file> | dump <Encode name> | vendor-table\n";
}
