#!/bin/sh
# Runs one command on a private X display: Xvfb (1280x800x24, no TCP) on a free display number,
# a private D-Bus session bus, and HOME and the XDG directories in a temporary folder.
#
#   with-desktop.sh [--openbox] [--compositor] COMMAND [ARG...]
#       --openbox     also runs openbox with a 40 px top and 30 px bottom margin, so the work
#                     area (0,40 1280x730) differs from the monitor
#       --compositor  also runs xcompmgr, so RGBA windows are really translucent
#
# Every process is started here and stopped by its process id when the command ends, also on
# INT/TERM; the temporary folder is removed. The bus has no service directories, so nothing is
# D-Bus-activated behind the script's back. Exits with the command's status.
set -eu

openbox=no
compositor=no
while [ "$#" -gt 0 ]; do
    case "$1" in
    --openbox) openbox=yes; shift ;;
    --compositor) compositor=yes; shift ;;
    *) break ;;
    esac
done
if [ "$#" -eq 0 ]; then
    echo "usage: with-desktop.sh [--openbox] [--compositor] COMMAND [ARG...]" >&2
    exit 2
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quillora-desktop.XXXXXX")
xvfb_pid=
bus_pid=
wm_pid=
compositor_pid=

stop() {
    if [ -n "$1" ]; then
        kill "$1" 2>/dev/null || true
        wait "$1" 2>/dev/null || true
    fi
}
cleanup() {
    stop "$compositor_pid"
    stop "$wm_pid"
    stop "$bus_pid"
    stop "$xvfb_pid"
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# Waits up to 10 s for a condition (a shell command line), failing with a message and a log.
await() {
    what=$1 condition=$2 log=$3
    tries=0
    until eval "$condition"; do
        tries=$((tries + 1))
        if [ "$tries" -ge 200 ]; then
            echo "with-desktop.sh: $what did not come up" >&2
            cat "$log" >&2 || true
            exit 1
        fi
        sleep 0.05
    done
}

mkdir -p "$tmp/run" "$tmp/share" "$tmp/config" "$tmp/cache"
chmod 700 "$tmp/run"
export HOME="$tmp" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/share" \
    XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
unset WAYLAND_DISPLAY

# Xvfb picks a free display itself and writes its number to the given descriptor.
exec 3>"$tmp/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
await "Xvfb" '[ -s "$tmp/display" ] || ! kill -0 "$xvfb_pid" 2>/dev/null' "$tmp/xvfb.log"
DISPLAY=":$(sed -n 1p "$tmp/display")"
export DISPLAY
await "the X display" 'xdpyinfo >/dev/null 2>&1' "$tmp/xvfb.log"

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
export DBUS_SESSION_BUS_ADDRESS
# GTK, fontconfig and JavaScriptCore keep process-wide caches until exit; a sanitized test binary
# must not report them as its leaks (see the file for what each entry covers).
supp="$(cd "$(dirname "$0")/.." && pwd)/lsan-gui.supp"
export LSAN_OPTIONS="suppressions=$supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# The accessibility bus cannot start on the private bus; without this every GTK process warns.
export NO_AT_BRIDGE=1

if [ "$compositor" = yes ]; then
    xcompmgr >"$tmp/xcompmgr.log" 2>&1 &
    compositor_pid=$!
fi
if [ "$openbox" = yes ]; then
    cat >"$tmp/openbox.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <margins><top>40</top><bottom>30</bottom><left>0</left><right>0</right></margins>
</openbox_config>
XML
    openbox --config-file "$tmp/openbox.xml" >"$tmp/openbox.log" 2>&1 &
    wm_pid=$!
    await "openbox" 'xprop -root _NET_WORKAREA 2>/dev/null | grep -q "0, 40, 1280, 730"' \
        "$tmp/openbox.log"
fi

status=0
"$@" || status=$?
exit "$status"
