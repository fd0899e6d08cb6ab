#!/usr/bin/perl
# The seam rule: outside platform/, no source of the libraries and programs
# reaches the machine directly.  Paths are opened, created, renamed, removed
# and listed, programs run, requests sent, machine settings changed, signals
# sent, syslog written and the wall clock read only through the seams of
# platform/kedoseam.h and its neighbours.
#
#   check_seam_rule.pl <source tree>
#
# Reads every C and C++ source below the tree as text, except platform/
# (the machine layer) and the test, fuzz and benchmark programs, which build
# their fixtures with the machine's own calls.  Comments, string and
# character literals and #include lines are not looked at.  A direct call is
# reported with its file and line; the run fails when there is one.
#
# A line may opt out with a comment holding the marker "seam-rule-exempt:"
# followed by the reason, on the line itself or on a comment line right
# above it.  Opted-out lines are listed on every run; a marker without a
# reason is itself a failure.
use strict;
use warnings;
use File::Find;

my $top = shift @ARGV or die "usage: $0 <source tree>\n";
$top =~ s{/+$}{};

# Directories that are not part of the libraries or programs.
my %skip_dir = map { $_ => 1 } qw(platform tests fuzz bench scripts cmake stage);

# Calls the seams wrap.
my @calls = qw(
    open open64 openat openat2 creat creat64 fopen fopen64 freopen freopen64
    rename renameat renameat2 unlink unlinkat remove rmdir mkdir mkdirat
    opendir scandir scandirat glob ftw nftw
    stat stat64 lstat lstat64 fstatat fstatat64 statx statfs statfs64 statvfs
    access faccessat euidaccess chmod fchmodat chown lchown fchownat
    truncate truncate64 link linkat symlink symlinkat readlink readlinkat
    realpath canonicalize_file_name chdir chroot getcwd get_current_dir_name
    utime utimes lutimes utimensat mknod mknodat mkfifo
    mkstemp mkostemp mkstemps mkdtemp tmpfile tmpnam tempnam setmntent dlopen
    execl execlp execle execv execvp execve execvpe execveat fexecve
    posix_spawn posix_spawnp fork vfork clone clone3 system popen
    ioctl
    mount umount umount2 sethostname setdomainname settimeofday stime
    clock_settime adjtimex reboot quotactl swapon swapoff
    kill killpg tgkill tkill sigqueue
    syslog vsyslog openlog
    time gettimeofday ftime
);
my $call_re = join '|', sort { length $b <=> length $a } @calls;
# Names that open or read the machine wherever they appear.
my $name_re = qr/\b(?:std::)?(?:ifstream|ofstream|fstream|filesystem|system_clock|CLOCK_REALTIME)\b/;
# Words after which a name followed by "(" is still a call, not a declaration.
my %keyword = map { $_ => 1 } qw(return else case throw do co_return co_await and or not delete new);

my $marker = 'seam-rule-exempt:';
my (@violations, @exempt);

# The code of a file with comments and literals blanked out (line breaks
# kept), and the text of the comments on each line.
sub split_code {
    my ($text) = @_;
    my ($code, @comments) = ('');
    my $line = 0;
    my $i = 0;
    my $n = length $text;
    my $add_comment = sub { $comments[$line] .= $_[0] };
    while ($i < $n) {
        my $c = substr $text, $i, 1;
        my $two = substr $text, $i, 2;
        if ($two eq '//') {
            my $end = index $text, "\n", $i;
            $end = $n if $end < 0;
            $add_comment->(substr $text, $i, $end - $i);
            $code .= ' ' x ($end - $i);
            $i = $end;
        } elsif ($two eq '/*') {
            my $end = index $text, '*/', $i + 2;
            $end = $end < 0 ? $n : $end + 2;
            for my $ch (split //, substr $text, $i, $end - $i) {
                if ($ch eq "\n") { $code .= "\n"; $line++ }
                else { $code .= ' '; $add_comment->($ch) }
            }
            $i = $end;
        } elsif ($c eq '"' || $c eq "'") {
            # A raw string R"d( ... )d" ends at its own delimiter.
            my $raw = $c eq '"' && $i > 0 && substr($text, $i - 1, 1) eq 'R'
                      && substr($text, $i) =~ /^"([^(\s]{0,16})\(/;
            my $end;
            if ($raw) {
                $end = index $text, ")$1\"", $i;
                $end = $end < 0 ? $n : $end + length($1) + 2;
            } else {
                $end = $i + 1;
                while ($end < $n) {
                    my $d = substr $text, $end, 1;
                    if ($d eq '\\') { $end += 2; next }
                    last if $d eq $c || $d eq "\n";
                    $end++;
                }
                $end++;
            }
            $end = $n if $end > $n;
            for my $ch (split //, substr $text, $i, $end - $i) {
                if ($ch eq "\n") { $code .= "\n"; $line++ }
                else { $code .= ' ' }
            }
            $i = $end;
        } else {
            $code .= $c;
            $line++ if $c eq "\n";
            $i++;
        }
    }
    return ($code, \@comments);
}

# Whether the argument list that starts the text has a comma at its own level.
sub two_operands {
    my ($args) = @_;
    my $depth = 0;
    for my $ch (split //, $args) {
        if ($ch eq '(') { $depth++ }
        elsif ($ch eq ')') { return 0 if $depth-- == 0 }
        elsif ($ch eq ',' && $depth == 0) { return 1 }
    }
    return 0;
}

sub check_file {
    my ($path, $shown) = @_;
    open my $fh, '<', $path or die "$shown: $!\n";
    my $text = do { local $/; <$fh> };
    close $fh;
    my @orig = split /\n/, $text, -1;
    my ($code, $comments) = split_code($text);
    my @lines = split /\n/, $code, -1;
    for my $idx (0 .. $#lines) {
        my $l = $lines[$idx];
        next if $l =~ /^\s*#\s*include\b/;
        my @found;
        while ($l =~ /(?<![\w.])((?:[A-Za-z_]\w*)?::\s*)?\b($call_re)\s*\(/g) {
            my ($qual, $name) = ($1 // '', $2);
            my $before = substr $l, 0, $-[0];
            # obj->name( is a member.
            next if $before =~ /->\s*$/;
            if ($qual ne '') {
                # ::name( and std::name( are the machine's; Other::name( is not.
                (my $q = $qual) =~ s/\s+//g;
                next unless $q eq '::' || $q eq 'std::';
                # std::remove over iterators is the algorithm.
                next if $name eq 'remove' && $q eq 'std::' && two_operands(substr $l, $+[0]);
            } else {
                # "Type name(" and "Type* name(" declare or define a function.
                next if $before =~ /\b([A-Za-z_]\w*)\s*[*&]*\s*$/ && !$keyword{$1};
                next if $before =~ />\s*[*&]*\s*$/ && $before !~ /-\s*>\s*$/;
            }
            push @found, $name;
        }
        push @found, $1 while $l =~ /($name_re)/g;
        next unless @found;
        my $reason;
        for my $c ($comments->[$idx], ($idx > 0 && $lines[$idx - 1] =~ /^\s*$/ ? $comments->[$idx - 1] : undef)) {
            next unless defined $c && (my $at = index $c, $marker) >= 0;
            $reason = substr $c, $at + length $marker;
            $reason =~ s/^\s+|\s*(\*\/)?\s*$//g;
            last;
        }
        my $where = sprintf '%s:%d: %s', $shown, $idx + 1, join(', ', @found);
        my $src = $orig[$idx] // '';
        $src =~ s/^\s+//;
        if (!defined $reason) {
            push @violations, "$where\n    $src";
        } elsif (length $reason < 8) {
            push @violations, "$where (the exemption marker gives no reason)\n    $src";
        } else {
            push @exempt, "$where\n    $src";
        }
    }
}

my @files;
find({ no_chdir => 1, wanted => sub {
    return if $File::Find::name eq $top;
    my $rel = substr $File::Find::name, length($top) + 1;
    if (-d $_) {
        my $base = (split m{/}, $rel)[-1];
        $File::Find::prune = 1
            if ($rel !~ m{/} && ($skip_dir{$rel} || $rel =~ /^build/)) || $base =~ /^\./;
        return;
    }
    push @files, $rel if $rel =~ /\.(?:c|cc|cpp|cxx|h|hh|hpp)$/;
} }, $top);

check_file("$top/$_", $_) for sort @files;

printf "seam rule: %d sources read outside platform/\n", scalar @files;
if (@exempt) {
    print "opted out (", scalar @exempt, "):\n";
    print "  $_\n" for @exempt;
}
if (@violations) {
    print "direct machine calls outside platform/ (go through platform/kedoseam.h, or opt out with a\n",
          "\"$marker <reason>\" comment):\n";
    print "  $_\n" for @violations;
    exit 1;
}
print "no direct machine call outside platform/\n";
exit 0;
