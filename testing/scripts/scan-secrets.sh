#!/bin/sh
# Runs a test command and fails when anything it wrote holds one of the secrets it listed.
#
#   scan-secrets.sh [--marker MARKER] COMMAND [ARG...]
#
# The command gets QUILLORA_SECRET_LIST, the name of a fresh file to which it appends every secret
# it made, used or was given, one a line (testing/secret_list.hpp). With --marker, MARKER is listed
# too: a suite whose every secret holds that text (and nothing else it writes does) needs to list
# nothing itself. Its standard output and error
# are captured together and searched, as fixed texts, for each listed secret once the command has
# ended. The output is then printed, every secret in it replaced by "[SECRET]", so that a finding
# does not put the secret into the log. Exits with the command's status when nothing was found,
# else with 1 and the number of secrets found (never the secrets themselves).
set -u

usage() {
    echo "usage: scan-secrets.sh [--marker MARKER] COMMAND [ARG...]" >&2
    exit 2
}
marker=
if [ "${1:-}" = "--marker" ]; then
    [ "$#" -ge 2 ] && [ -n "$2" ] || usage
    marker=$2
    shift 2
fi
[ "$#" -gt 0 ] || usage

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quillora-scan.XXXXXX") || exit 2
trap 'rm -rf "$tmp"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
: >"$tmp/secrets"
if [ -n "$marker" ]; then
    printf '%s\n' "$marker" >"$tmp/secrets"
fi

QUILLORA_SECRET_LIST="$tmp/secrets" "$@" >"$tmp/output" 2>&1
status=$?

# Counts the secrets found and prints the output with each of them masked, longest first so that
# a secret holding another is masked whole.
found=$(perl -e '
    my ($list, $output, $masked) = @ARGV;
    open(my $l, "<", $list) or die; my %seen; my @secrets = grep { length && !$seen{$_}++ } map { chomp; $_ } <$l>;
    open(my $o, "<", $output) or die; local $/; my $text = <$o> // "";
    @secrets = sort { length($b) <=> length($a) } @secrets;
    my $found = 0;
    for my $s (@secrets) { $found++ if index($text, $s) >= 0; }
    for my $s (@secrets) { my $q = quotemeta($s); $text =~ s/$q/[SECRET]/g; }
    open(my $m, ">", $masked) or die; print $m $text;
    print $found;
' "$tmp/secrets" "$tmp/output" "$tmp/masked") || { echo "scan-secrets.sh: the scan failed" >&2; exit 2; }

cat "$tmp/masked"
listed=$(sort -u "$tmp/secrets" | grep -c . || true)
if [ "$found" -ne 0 ]; then
    echo "scan-secrets.sh: $found of $listed listed secrets appear in the output (masked above)" >&2
    exit 1
fi
echo "scan-secrets.sh: none of $listed listed secrets appears in the output"
exit "$status"
