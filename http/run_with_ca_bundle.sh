#!/bin/sh
# Runs a Windows test of the HTTP client under Wine with what it needs around it:
#   run_with_ca_bundle.sh PREFIX BUNDLE PROGRAM [ARGS...]
# When BUNDLE is a file, the program runs in a mount namespace of its own where that file stands
# in for the system's CA bundle, the place Wine's crypt32 takes its trusted roots from. crypt32
# copies them into the prefix's registry whenever a process opens the store, for every process
# of that prefix: the TLS tests have a prefix of their own, so that nothing else there replaces
# the test root while they verify, and no other test trusts it.
set -eu
. "$(dirname "$0")/../tools/wine-env.sh"
export WINEPREFIX="$1"
bundle=$2
shift 2
wine_start 60
# A mount namespace needs root (as ./run and CI have); without it the good certificate fails.
if [ -f "$bundle" ] && [ -f /etc/ssl/certs/ca-certificates.crt ] && unshare -m true 2>/dev/null; then
    wine_relay unshare -m sh -c 'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec wine "$@"' \
        "$bundle" "$@"
else
    wine_relay wine "$@"
fi
