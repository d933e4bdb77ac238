#!/bin/sh
# dpi_test.sh PREFIX DPI PROGRAM [ARGS...]: runs a Windows test program in PREFIX with the display
# at DPI. Wine takes the DPI from HKCU\Control Panel\Desktop\LogPixels when its server starts, so
# the prefix is these tests' own (ctest gives them one lock): a change of DPI stops its server.
set -u
prefix=$1 dpi=$2
shift 2
tools=$(dirname "$0")/../tools
. "$tools/wine-env.sh"
export WINEPREFIX="$prefix"
if [ "$(cat "$prefix/.luau-dpi" 2>/dev/null)" != "$dpi" ]; then
    wineserver -k 2>/dev/null
    wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f \
        </dev/null >/dev/null 2>&1 || exit 1
    # Stopping the server writes the registry; the next one starts at the new DPI.
    wineserver -k 2>/dev/null
    echo "$dpi" >"$prefix/.luau-dpi"
fi
LUAU_TEST_DPI=$dpi exec "$tools/wine-run" "$prefix" "$@"
