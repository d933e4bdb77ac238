#!/usr/bin/env bash
# demo.sh PREFIX: an update of a sample installation, finished by the assistant. ./run lays
# the installation (version 1.0.0.0) into the prefix's Program Files first.
# A client of version 1.0.0.0 runs from its folder; an unpacked package of 2.0.0.0 lies in the
# user's work directory, as the updater leaves it when it could not replace a file itself.
set -euo pipefail
. "$(dirname "$0")/wine-env.sh"
export WINEPREFIX=$1

step() { printf '\n-- %s\n' "$*"; }
win() { wine "$@" </dev/null 2>/dev/null; }

drive=$WINEPREFIX/drive_c
install_unix="$drive/Program Files/Velquist-Dureza"
install_win='C:\Program Files\Velquist-Dureza'

wineserver -k 2>/dev/null || true
wine_start 60
temp_win=$(win cmd /c echo %TEMP% | tr -d '\r')
temp_unix=$(winepath -u "$temp_win" 2>/dev/null)
package_unix="$temp_unix/LuAutoUpdate/LuAutoUpdate_2.0.0.0"

step "Velquist-Dureza $(cat "$install_unix/version.txt") is installed in $install_win"
rm -rf "$temp_unix/LuAutoUpdate" "$install_unix/client.log"
ls "$install_unix"

step "an unpacked package of 2.0.0.0 waits in the work directory"
mkdir -p "$package_unix/Velquist-Dureza"
echo 2.0.0.0 >"$package_unix/Velquist-Dureza/version.txt"
printf 'Velquist-Dureza 2.0.0.0\r\n- faster start\r\n' >"$package_unix/Velquist-Dureza/whatsnew.txt"
(cd "$package_unix" && find . -type f | sed 's|^\./|  |')

mkdir -p "$drive/users/$(id -un)/AppData/Roaming/lumo/cache"
echo stale >"$drive/users/$(id -un)/AppData/Roaming/lumo/cache/index.dat"

step "the client runs, version $(cat "$install_unix/version.txt")"
win "$install_win\\Velquist-Dureza.exe" &
for _ in $(seq 1 100); do grep -q '^start' "$install_unix/client.log" 2>/dev/null && break; sleep 0.1; done
cat "$install_unix/client.log"

step "the assistant: stops the client, moves the package, clears the cache, restarts the client"
start=$(date +%s%N)
win "$install_win\\LuAutoUpdateAssist.exe" /VERSION=2.0.0.0
echo "   done in $(( ($(date +%s%N) - start) / 1000000 )) ms (it pauses 2 s for the stopped programs to let go of their files)"
for _ in $(seq 1 100); do [ "$(grep -c '^start' "$install_unix/client.log")" -ge 2 ] && break; sleep 0.1; done

step "client.log: the first client stopped, a new one started"
cat "$install_unix/client.log"
step "installed version now: $(cat "$install_unix/version.txt")"
ls "$install_unix"
step "left in the package folder: $(find "$package_unix" -type f | wc -l) files; cache folder: $([ -e "$drive/users/$(id -un)/AppData/Roaming/lumo/cache" ] && echo present || echo deleted)"

step "the run log, for support: $temp_win\\LuAutoUpdate.log (this run's lines)"
log_unix="$temp_unix/LuAutoUpdate.log"
if [ -f "$log_unix" ]; then
    # Earlier demos' runs stay in the log above this one.
    sed -n "$(grep -n ': start, version' "$log_unix" | tail -n 1 | cut -d: -f1),\$p" "$log_unix"
else
    echo "(no log)"
fi

wineserver -k 2>/dev/null || true
