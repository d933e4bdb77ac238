#!/bin/sh
# Runs a Windows test of the HTTP client under Wine with what it needs around it:
#   wine_env.sh PREFIX BUNDLE COMMAND...
# The prefix's persistent server and Wine's services are started first. When BUNDLE is a file,
# the command runs in a mount namespace of its own where that file stands in for the system's CA
# bundle, the place Wine's crypt32 takes its trusted roots from: the test root is trusted by this
# process alone.
set -eu
prefix=$1 bundle=$2
shift 2
export WINEPREFIX="$prefix" WINEDEBUG=-all
wineserver -p60 </dev/null >/dev/null 2>&1 || true
# Wine's own services start with the first program of a prefix and inherit its descriptors: start
# them on /dev/null, or they would hold the test's output pipe (and ctest waiting) until the
# server ends.
wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
# A mount namespace needs root (as ./run and CI have); without it the good certificate fails.
if [ -f "$bundle" ] && [ -f /etc/ssl/certs/ca-certificates.crt ] && unshare -m true 2>/dev/null; then
    exec unshare -m sh -c 'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"' "$bundle" "$@"
fi
exec "$@"
