#!/bin/sh
# Runs one command on a private X display: Xvfb (1280x800x24, no TCP) on a free display number,
# on the private D-Bus session bus, Secret Service (a fresh gnome-keyring, unlocked) and temporary
# HOME and XDG directories of with-keyring.sh. The keyring is unlocked before anything starts:
# a program that reads the Secret Service on a display with a locked one would wait for the
# system prompter, which nobody answers here.
#
#   with-desktop.sh [--openbox] [--compositor] COMMAND [ARG...]
#       --openbox     also runs openbox with a 40 px top and 30 px bottom margin, so the work
#                     area (0,40 1280x730) differs from the monitor
#       --compositor  also runs xcompmgr, so RGBA windows are really translucent
#
# Every process is started here and stopped by its process id when the command ends, also on
# INT/TERM. Exits with the command's status.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
if [ "${QUILLORA_ON_PRIVATE_BUS:-}" != 1 ]; then
    export QUILLORA_ON_PRIVATE_BUS=1
    exec "$here/with-keyring.sh" "$here/with-desktop.sh" "$@"
fi
unset QUILLORA_ON_PRIVATE_BUS
. "$here/process-helpers.sh"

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

# Inside the temporary HOME, which with-keyring.sh removes.
tmp="$HOME/desktop"
mkdir -p "$tmp"
xvfb_pid=
wm_pid=
compositor_pid=
cleanup() {
    stop "$compositor_pid"
    stop "$wm_pid"
    stop "$xvfb_pid"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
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

# The accessibility bus cannot start on the private bus; without this every GTK process warns.
export NO_AT_BRIDGE=1
# GTK, fontconfig and JavaScriptCore keep process-wide caches until exit; a sanitized test binary
# must not report them as its leaks (see the file for what each entry covers).
export LSAN_OPTIONS="suppressions=$here/../lsan-gui.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# and UBSan must not take WebKit's shared_ptr control blocks for broken objects (see the file).
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}suppressions=$here/../ubsan-gui.supp"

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
