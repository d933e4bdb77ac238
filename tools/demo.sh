#!/usr/bin/env bash
# demo.sh PREFIX SCRATCH: a whole update, unattended, in the Wine prefix PREFIX. In SCRATCH (made
# anew) the publisher's side: a key, version 2.0.0.0 laid out and signed, and nginx on 127.0.0.1
# serving it. Version 1.0.0.0 is installed in the prefix's Program Files; its client checks the
# feed and starts the updater, which downloads, reports, verifies and installs the package, and
# the client comes back as 2.0.0.0. The release adds a folder and drops a file of 1.0.0.0 (its
# package made with --previous); the server receives the download report and the result. Every
# wait has a limit; on a failure the script says why and exits with 1.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/tools/wine-env.sh"
export WINEPREFIX=$1
scratch=$2

VERSION=2.0.0.0
UPDATE_LIMIT=120  # seconds from the client's start to the end of the update

step() { printf '\n-- %s\n' "$*"; }
# Every Wine command and every publisher's command has a limit too.
win() { timeout "$UPDATE_LIMIT" wine "$@" </dev/null >/dev/null 2>&1; }
# What went wrong, with what the client and the programs logged.
fail() {
    printf '\nDEMO FAILED: %s\n' "$*" >&2
    local log
    for log in "${install_unix:-}/client.log" "${run_log:-}"; do
        [ -f "$log" ] && printf '\n%s:\n%s\n' "$log" "$(sed 's/^/    /' "$log")" >&2
    done
    exit 1
}
# A publisher's command, its output kept apart from the demo's unless it fails.
publisher() {
    timeout 900 "$ROOT/run" "$@" >"$scratch/command.log" 2>&1 || {
        cat "$scratch/command.log" >&2
        fail "./run $* failed"
    }
}

drive=$WINEPREFIX/drive_c
programs="$drive/Program Files"
install_unix="$programs/Velquist-Dureza"
install_win='C:\Program Files\Velquist-Dureza'
server=$scratch/server
feed_path=/updates/Velquist-Dureza-$VERSION.zip.txt

rm -rf "$scratch"
mkdir -p "$scratch"
nginx_started=
cleanup() {
    if [ -n "$nginx_started" ]; then
        touch "$server/stop"
        for _ in $(seq 1 50); do [ -e "$server/stopped" ] && break; sleep 0.1; done
    fi
    timeout 30 wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

step "the publisher makes a key: ./run keygen $scratch/keys"
publisher keygen "$scratch/keys"
cat "$scratch/command.log"

step "Velquist-Dureza 1.0.0.0 (with a plugin, oldplugin.dll) is installed in $install_win, with the key's trust file"
publisher dist "$scratch/release-1.0" --version 1.0.0.0 --trust "$scratch/keys/LuAutoUpdate.trust"
previous=$scratch/release-1.0/Velquist-Dureza
printf 'MZ the plugin of 1.0.0.0' >"$previous/oldplugin.dll"
rm -rf "$install_unix"
mkdir -p "$programs"
cp -a "$previous" "$programs/"
ls "$install_unix"

step "the publisher lays out $VERSION (./run dist ... --version $VERSION), with a new folder addons\\lang and without oldplugin.dll, and signs a package of it: ./run package ... --previous (1.0.0.0's folder)"
publisher dist "$scratch/release" --version "$VERSION" --trust "$scratch/keys/LuAutoUpdate.trust"
release=$scratch/release/Velquist-Dureza
printf 'Velquist-Dureza %s\r\n- faster start\r\n' "$VERSION" >"$release/whatsnew.txt"
mkdir -p "$release/addons/lang"
printf 'English texts of the add-ons\r\n' >"$release/addons/lang/en.txt"
# Something to download: 16 MiB that do not compress.
head -c 16M /dev/urandom >"$release/levels.pak"
package=$server/root/updates/Velquist-Dureza-$VERSION.zip
mkdir -p "$(dirname "$package")"
publisher package --key "$scratch/keys/package.key" --product Velquist-Dureza --version "$VERSION" \
    --previous "$previous" "$release" "$package"
cat "$scratch/command.log"
echo "the feed, $(basename "$package").txt:"
sed 's/^/    /' "$package.txt"

step "nginx serves the package and its feed on 127.0.0.1"
python3 "$ROOT/testing/package_server.py" "$server" &
nginx_started=1
for _ in $(seq 1 200); do [ -s "$server/port" ] && break; sleep 0.1; done
[ -s "$server/port" ] || fail "nginx did not start within 20 s (see $server/error.log)"
port=$(cat "$server/port")
base=http://127.0.0.1:$port
echo "listening on $base"

timeout 30 wineserver -k 2>/dev/null || true
wine_start 60 timeout 120
# What the client's installer records, and the updater's choice of language: English.
timeout 60 wine reg add 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velquist-Dureza' \
    /v 'Install Language' /d 1033 /f </dev/null >/dev/null 2>&1 || fail "cannot record the install language"
temp_win=$(timeout 60 wine cmd /c echo %TEMP% </dev/null 2>/dev/null | tr -d '\r') ||
    fail "Wine did not tell the prefix's temporary folder"
temp_unix=$(timeout 60 winepath -u "$temp_win" 2>/dev/null) || true
[ -d "$temp_unix" ] || fail "no temporary folder in the prefix ($temp_win)"
run_log=$temp_unix/LuAutoUpdate.log
# A clean slate: no earlier demo's work directory or logs.
rm -rf "$temp_unix/LuAutoUpdate" "$run_log" "$temp_unix/LuAutoUpdate.old.log"

step "the client 1.0.0.0 starts with /CHECK: it reads the feed, finds $VERSION newer, starts the updater for a silent download and install, and makes way once the package is downloaded"
command=(/CHECK="$base$feed_path" /REPORT="$base/report/downloaded?installation=demo"
    /RESULT="$base/report/result?installation=demo" /DOWNLOAD_TYPE=2 /INSTALL_TYPE=2)
echo "Velquist-Dureza.exe ${command[*]}"
start_ms=$(date +%s%3N)
win "$install_win\\Velquist-Dureza.exe" "${command[@]}" &

# Done when the updater has ended, the assistant too when one was started, and the client has
# started again; a run that ended without a restart is given 10 s more, then it failed.
step "waiting for the update (at most $UPDATE_LIMIT s)"
logged() { grep -q "$1" "$run_log" 2>/dev/null; }
client_starts() {
    local n
    n=$(grep -c '^start ' "$install_unix/client.log" 2>/dev/null) || true
    echo "${n:-0}"
}
ended_at=
while :; do
    now=$(date +%s%3N)
    finished=
    if logged 'updater: end' && { ! logged 'assistant: start' || logged 'assistant: end'; } &&
        grep -q '^POST	/report/result' "$server/access.log" 2>/dev/null; then
        finished=1
        ended_at=${ended_at:-$now}
    fi
    [ -n "$finished" ] && [ "$(client_starts)" -ge 2 ] && break
    if [ -n "$ended_at" ] && [ $((now - ended_at)) -gt 10000 ]; then
        fail "the update ended, but the client was not started again"
    fi
    if [ $((now - start_ms)) -gt $((UPDATE_LIMIT * 1000)) ]; then
        fail "no end of the update within $UPDATE_LIMIT s"
    fi
    sleep 0.2
done
echo "done in $(((now - start_ms) / 100 / 10)).$(((now - start_ms) / 100 % 10)) s"

step "nginx's access log: the feed, the package, the report, the result"
# METHOD URI STATUS BYTES RANGE IF-RANGE SECONDS
awk -F'\t' '{ printf "    %-4s %-60s %s %10s bytes in %s s\n", $1, $2, $3, $4, $7 }' "$server/access.log"
size=$(stat -c %s "$package")
# The client offers the delta from its version when the feed has one; the updater falls back to
# the full package in the same run when the delta does not prove itself.
delta_uri=/updates/Velquist-Dureza-1.0.0.0-to-$VERSION.zip
delta_file=$server/root$delta_uri
delta_size=$( [ -f "$delta_file" ] && stat -c %s "$delta_file" || echo 0)
fetched() { # URI: bytes and seconds of its GETs answered 200 or 206
    awk -F'\t' -v uri="$1" '$1 == "GET" && $2 == uri && ($3 == 200 || $3 == 206) { n += $4; s += $7 }
        END { printf "%d %s\n", n, s + 0 }' "$server/access.log"
}
read -r got seconds < <(fetched "${feed_path%.txt}")
read -r delta_got delta_seconds < <(fetched "$delta_uri")
if [ "$delta_size" -gt 0 ] && [ "$delta_got" -ge "$delta_size" ]; then
    # nginx counts what it sent, also of an answer cut when the parts took over: the file's
    # own size is what the delta saves.
    echo "downloaded: the delta, $delta_size bytes, in $delta_seconds s, in the place of the full package's $size bytes ($(awk -v d="$delta_size" -v f="$size" 'BEGIN { printf "%.1f %%", 100 * d / f }'))"
fi
if [ "$got" -gt 0 ] || [ "$delta_got" -lt "$delta_size" ] || [ "$delta_size" -eq 0 ]; then
    echo "downloaded: $got of the full package's $size bytes in $seconds s$(awk -v b="$got" -v s="$seconds" \
        'BEGIN { if (s > 0) printf " (%.0f MiB/s)", b / s / 1048576 }')"
    [ "$got" -ge "$size" ] || fail "the package was not downloaded whole"
fi
grep -q "^POST	/report/downloaded?installation=demo	200	" "$server/access.log" ||
    fail "no download-complete report reached nginx"
echo "report received: POST /report/downloaded?installation=demo, answered 200"
result_uri="/report/result?installation=demo&result=installed&version=$VERSION"
grep -q "^POST	$result_uri	200	" "$server/access.log" ||
    fail "no result request \"installed\" reached nginx"
echo "result received: POST $result_uri, answered 200"

step "client.log: the check, the client making way, the client started again"
sed 's/^/    /' "$install_unix/client.log"
last_start=$(grep '^start ' "$install_unix/client.log" | tail -n 1)
case "$last_start" in
    *" version $VERSION "*) echo "the client runs again, as version $VERSION" ;;
    *) fail "the client started again, but not as $VERSION: $last_start" ;;
esac

step "files replaced: by the updater, and by the assistant those the running updater held"
grep -E '(updater|assistant): (move done|left behind|folder made|removed|the installation matches|result request)' "$run_log" |
    sed 's/^[^]]*] /    /'
[ -f "$install_unix/addons/lang/en.txt" ] || fail "the new folder addons\\lang was not installed"
echo "the new folder is there: addons\\lang\\en.txt"
[ ! -e "$install_unix/oldplugin.dll" ] || fail "oldplugin.dll, dropped from $VERSION, is still installed"
echo "oldplugin.dll, dropped from $VERSION, is gone"

step "installed now: version $(cat "$install_unix/version.txt")"
ls "$install_unix"
# Byte for byte what the publisher laid out (client.log is the client's own).
differ=$(cd "$release" && find . -type f | while read -r f; do
    cmp -s "$f" "$install_unix/$f" || echo "$f"
done)
[ -z "$differ" ] || fail "installed files differ from the release: $differ"
echo "all $(cd "$release" && find . -type f | wc -l) files of the release are in place, byte for byte"
left=$(find "$temp_unix/LuAutoUpdate" -mindepth 1 -maxdepth 1 -printf '%f ' 2>/dev/null)
echo "left in the work directory: ${left:-nothing}"

step "the run log, for support: $temp_win\\LuAutoUpdate.log"
sed 's/^/    /' "$run_log"
grep -q "updater: package signature verified" "$run_log" || fail "the run log has no verified signature"

printf '\nThe update from 1.0.0.0 to %s went through.\n' "$VERSION"
