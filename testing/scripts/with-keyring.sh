#!/bin/sh
# Runs one command against a private Secret Service: a fresh gnome-keyring, unlocked without a
# prompt, on a private D-Bus session bus, with HOME and the XDG directories in a temporary folder.
#
#   with-keyring.sh COMMAND [ARG...]
#   with-keyring.sh --no-secret-service COMMAND [ARG...]
#       the same private bus, but no Secret Service runs on it (and none can be activated)
#   with-keyring.sh --locked COMMAND [ARG...]
#       a gnome-keyring whose login keyring exists but stays locked (started with a wrong password)
#
# The bus and the keyring daemon are started here and stopped by their process ids (and reaped)
# when the command ends, also on INT/TERM; the temporary folder is removed. The bus has no service
# directories, so nothing is ever D-Bus-activated behind the script's back (a second, locked
# keyring daemon, for instance). Exits with the command's status.
set -eu

mode=keyring
case "${1:-}" in
--no-secret-service)
    mode=none
    shift
    ;;
--locked)
    mode=locked
    shift
    ;;
esac
if [ "$#" -eq 0 ]; then
    echo "usage: with-keyring.sh [--no-secret-service | --locked] COMMAND [ARG...]" >&2
    exit 2
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quillora-keyring.XXXXXX")
bus_pid=
keyring_pid=

. "$(dirname "$0")/process-helpers.sh"
cleanup() {
    stop "$keyring_pid"
    stop "$bus_pid"
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

mkdir -p "$tmp/run" "$tmp/share" "$tmp/config" "$tmp/cache"
chmod 700 "$tmp/run"
export HOME="$tmp" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/share" \
    XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
unset GNOME_KEYRING_CONTROL

cat >"$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$tmp/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

dbus-daemon --config-file="$tmp/bus.conf" --nofork --nopidfile --print-address=1 \
    >"$tmp/bus.address" 2>"$tmp/bus.log" &
bus_pid=$!
await "dbus-daemon" '[ -s "$tmp/bus.address" ] || ! kill -0 "$bus_pid" 2>/dev/null' "$tmp/bus.log"
DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p "$tmp/bus.address")
if [ -z "$DBUS_SESSION_BUS_ADDRESS" ]; then
    echo "with-keyring.sh: dbus-daemon did not come up" >&2
    cat "$tmp/bus.log" >&2 || true
    exit 1
fi
export DBUS_SESSION_BUS_ADDRESS

# Starts gnome-keyring-daemon with the given password and waits until it serves the Secret Service.
start_keyring() {
    printf '%s' "$1" |
        gnome-keyring-daemon --foreground --unlock --components=secrets >"$tmp/keyring.log" 2>&1 &
    keyring_pid=$!
    await "gnome-keyring-daemon" \
        'dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
            grep -q "boolean true" || ! kill -0 "$keyring_pid" 2>/dev/null' "$tmp/keyring.log"
    if ! kill -0 "$keyring_pid" 2>/dev/null; then
        echo "with-keyring.sh: gnome-keyring-daemon exited" >&2
        cat "$tmp/keyring.log" >&2 || true
        exit 1
    fi
}

# A fixed password for a throw-away keyring in the temporary folder.
if [ "$mode" = keyring ]; then
    start_keyring 'quillora-test-keyring'
fi
# Locked: the first daemon creates the login keyring with one password; the second one is given
# another, cannot unlock it and leaves it locked.
if [ "$mode" = locked ]; then
    start_keyring 'quillora-test-keyring'
    await "the login keyring" '[ -s "$XDG_DATA_HOME/keyrings/login.keyring" ]' "$tmp/keyring.log"
    stop "$keyring_pid"
    keyring_pid=
    await "the end of the first gnome-keyring-daemon" \
        '! dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
            grep -q "boolean true"' "$tmp/keyring.log"
    start_keyring 'quillora-wrong-password'
fi

status=0
"$@" || status=$?
exit "$status"
