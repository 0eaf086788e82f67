#!/bin/sh
# The secret scan's own cases: a listed secret or the marker in the output fails the run and is
# masked in what it prints; a clean run passes its command's status on; bad usage is refused.
set -u
scan="$(dirname "$0")/../scripts/scan-secrets.sh"
failures=0

# check NAME WANT_STATUS WANT_TEXT UNWANTED_TEXT COMMAND...
check() {
    name=$1 want=$2 text=$3 unwanted=$4
    shift 4
    out=$(sh "$scan" "$@" 2>&1)
    status=$?
    ok=1
    [ "$status" -eq "$want" ] || ok=0
    case $out in *"$text"*) ;; *) ok=0 ;; esac
    if [ -n "$unwanted" ]; then
        case $out in *"$unwanted"*) ok=0 ;; esac
    fi
    if [ "$ok" -eq 1 ]; then
        echo "ok   $name"
    else
        echo "FAIL $name (status $status, want $want)"
        failures=$((failures + 1))
    fi
}

leak='echo "$1" >>"$QUILLORA_SECRET_LIST"; echo "token=$1 end"'
check "listed secret in the output" 1 "token=[SECRET] end" "Zq7-listed" \
    sh -c "$leak" leak Zq7-listed
check "listed secret on stderr" 1 "[SECRET]" "Zq7-err" \
    sh -c 'echo "$1" >>"$QUILLORA_SECRET_LIST"; echo "x $1" >&2' leak Zq7-err
check "longest secret masked whole" 1 "[SECRET]" "tail" \
    sh -c 'printf "%s\n%s\n" ab abtail >>"$QUILLORA_SECRET_LIST"; echo "abtail"' leak
check "marker in the output" 1 "poll-[SECRET]-x" "Mk9" \
    --marker Mk9 sh -c 'echo poll-Mk9-x'
check "clean run keeps its status" 3 "none of 1 listed" "" \
    --marker Mk9 sh -c 'echo fine; exit 3'
check "clean run passes" 0 "fine" "" sh -c 'echo fine'
check "marker without a value" 2 "usage" "" --marker
check "no command" 2 "usage" ""

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
