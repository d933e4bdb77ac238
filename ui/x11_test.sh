#!/bin/sh
# x11_test.sh PREFIX PROGRAM [ARGS...]: runs a Windows test program in the x11 Wine prefix on a
# private Xvfb. Wine's helper processes (the shell with its tray, device services) outlive the
# program and inherit its output: it goes to a file, relayed afterwards, so that no caller waits
# for a pipe those helpers hold.
set -u
prefix=$1
shift
log=$(mktemp)
trap 'rm -f "$log"' EXIT
WINEPREFIX=$prefix wineserver -p60 </dev/null >/dev/null 2>&1
status=0
"$(dirname "$0")/../tools/with-xvfb" env WINEPREFIX="$prefix" WINEDEBUG=-all wine "$@" \
    </dev/null >"$log" 2>&1 || status=$?
cat "$log"
exit $status
