#!/usr/bin/env bash
# demo.sh PREFIX SCRATCH: two whole updates, unattended, in the Wine prefix PREFIX: 1.0.0.0 to
# 2.0.0.0, then 2.0.0.0 to 3.0.0.0, each with the delta from the version installed. In SCRATCH
# (made anew) the publisher's side: a key, each release laid out and signed with --previous (the
# release before it), and nginx on 127.0.0.1 serving them. Version 1.0.0.0 is installed in the
# prefix's Program Files; for each step its client checks the feed and starts the updater, which
# downloads the delta, reports, verifies and applies it, and the client comes back as the new
# version. 2.0.0.0 adds a folder, drops a file of 1.0.0.0 and changes a little of its 16 MiB of
# game data; 3.0.0.0 is a small fix (the client rebuilt, a new text): a delta of a few KiB. Each
# step prints the bytes it downloaded against the full package's size. Every wait has a limit;
# on a failure the script says why and exits with 1.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/tools/wine-env.sh"
export WINEPREFIX=$1
scratch=$2

UPDATE_LIMIT=120  # seconds from the client's start to the end of an update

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
updates=$server/root/updates

rm -rf "$scratch"
mkdir -p "$scratch" "$updates"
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

# lay_out VERSION: ./run dist of VERSION into $scratch/release-VERSION; prints the folder.
lay_out() {
    publisher dist "$scratch/release-$1" --version "$1" --trust "$scratch/keys/LuAutoUpdate.trust"
    echo "$scratch/release-$1/Velquist-Dureza"
}

step "Velquist-Dureza 1.0.0.0 (with a plugin, oldplugin.dll, and 16 MiB of game data, levels.pak) is installed in $install_win, with the key's trust file"
v1=$(lay_out 1.0.0.0)
printf 'MZ the plugin of 1.0.0.0' >"$v1/oldplugin.dll"
# Game data that does not compress: what a delta saves is plain to see.
head -c 16M /dev/urandom >"$v1/levels.pak"
rm -rf "$install_unix"
mkdir -p "$programs"
cp -a "$v1" "$programs/"
ls "$install_unix"

# package VERSION FOLDER PREVIOUS: the signed package of FOLDER, its feed and the delta from
# PREVIOUS, where nginx serves them.
package() {
    publisher package --key "$scratch/keys/package.key" --product Velquist-Dureza --version "$1" \
        --previous "$3" "$2" "$updates/Velquist-Dureza-$1.zip"
    cat "$scratch/command.log"
    echo "the feed, Velquist-Dureza-$1.zip.txt:"
    sed 's/^/    /' "$updates/Velquist-Dureza-$1.zip.txt"
}

step "the publisher lays out 2.0.0.0 (./run dist ... --version 2.0.0.0): a new folder addons\\lang, without oldplugin.dll, 64 KiB of levels.pak changed; and signs a package of it: ./run package ... --previous (1.0.0.0's folder)"
v2=$(lay_out 2.0.0.0)
printf 'Velquist-Dureza 2.0.0.0\r\n- faster start\r\n' >"$v2/whatsnew.txt"
mkdir -p "$v2/addons/lang"
printf 'English texts of the add-ons\r\n' >"$v2/addons/lang/en.txt"
cp "$v1/levels.pak" "$v2/levels.pak"
head -c 64K /dev/urandom | dd of="$v2/levels.pak" bs=64K seek=128 conv=notrunc status=none
package 2.0.0.0 "$v2" "$v1"

step "the publisher lays out 3.0.0.0, a small fix: the client rebuilt (a new link time in its header; ./run dist's strip stamps the other programs anew too), a new whatsnew.txt, the rest as in 2.0.0.0; and signs a package of it: ./run package ... --previous (2.0.0.0's folder)"
v3=$(lay_out 3.0.0.0)
printf 'Velquist-Dureza 3.0.0.0\r\n- the start no longer waits for the network\r\n' >"$v3/whatsnew.txt"
mkdir -p "$v3/addons/lang"
cp "$v2/addons/lang/en.txt" "$v3/addons/lang/en.txt"
cp "$v2/levels.pak" "$v3/levels.pak"
# A rebuild: the same program with a later link time in its PE header than 2.0.0.0's.
python3 - "$v2/Velquist-Dureza.exe" "$v3/Velquist-Dureza.exe" <<'EOF'
import struct, sys
def stamp_at(f):
    f.seek(0x3C)
    return struct.unpack('<I', f.read(4))[0] + 8
with open(sys.argv[1], 'rb') as old:
    old.seek(stamp_at(old))
    (stamp,) = struct.unpack('<I', old.read(4))
with open(sys.argv[2], 'r+b') as new:
    new.seek(stamp_at(new))
    new.write(struct.pack('<I', (stamp + 1) & 0xFFFFFFFF))
EOF
package 3.0.0.0 "$v3" "$v2"

step "nginx serves the packages and their feeds on 127.0.0.1"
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

summary=()
# update FROM TO RELEASE: the client FROM checks the feed of TO and the update runs to its end;
# the installation is then checked against RELEASE, byte for byte.
update() {
    local from=$1 version=$2 release=$3
    local feed_path=/updates/Velquist-Dureza-$version.zip.txt
    local log_from access_from starts_before
    log_from=$(($(stat -c %s "$run_log" 2>/dev/null || echo 0) + 1))
    access_from=$(($(wc -l <"$server/access.log" 2>/dev/null || echo 0) + 1))
    starts_before=$(grep -c '^start ' "$install_unix/client.log" 2>/dev/null) || true
    starts_before=${starts_before:-0}
    # This step's part of the run log and of nginx's access log.
    run_part() { tail -c +"$log_from" "$run_log" 2>/dev/null; }
    access_part() { tail -n +"$access_from" "$server/access.log" 2>/dev/null; }

    step "the client $from starts with /CHECK: it reads the feed, finds $version newer, starts the updater for a silent download and install with the delta from $from, and makes way once it is downloaded"
    local command=(/CHECK="$base$feed_path" /REPORT="$base/report/downloaded?installation=demo"
        /RESULT="$base/report/result?installation=demo" /DOWNLOAD_TYPE=2 /INSTALL_TYPE=2)
    echo "Velquist-Dureza.exe ${command[*]}"
    local start_ms now ended_at= finished
    start_ms=$(date +%s%3N)
    win "$install_win\\Velquist-Dureza.exe" "${command[@]}" &

    # Done when the updater has ended, the assistant too when one was started, and the client
    # has started again; a run that ended without a restart is given 10 s more, then it failed.
    step "waiting for the update to $version (at most $UPDATE_LIMIT s)"
    logged() { run_part | grep -q "$1"; }
    client_starts() {
        local n
        n=$(grep -c '^start ' "$install_unix/client.log" 2>/dev/null) || true
        echo "${n:-0}"
    }
    while :; do
        now=$(date +%s%3N)
        finished=
        if logged 'updater: end' && { ! logged 'assistant: start' || logged 'assistant: end'; } &&
            access_part | grep -q '^POST	/report/result'; then
            finished=1
            ended_at=${ended_at:-$now}
        fi
        # Its start with /CHECK, then its start as the new version.
        [ -n "$finished" ] && [ "$(client_starts)" -ge $((starts_before + 2)) ] && break
        if [ -n "$ended_at" ] && [ $((now - ended_at)) -gt 10000 ]; then
            fail "the update to $version ended, but the client was not started again"
        fi
        if [ $((now - start_ms)) -gt $((UPDATE_LIMIT * 1000)) ]; then
            fail "no end of the update to $version within $UPDATE_LIMIT s"
        fi
        sleep 0.2
    done
    local took
    took="$(((now - start_ms) / 100 / 10)).$(((now - start_ms) / 100 % 10)) s"
    echo "done in $took"

    step "nginx's access log: the feed, the delta (and the package where it was fetched), the report, the result"
    # METHOD URI STATUS BYTES RANGE IF-RANGE SECONDS
    access_part | awk -F'\t' '{ printf "    %-4s %-60s %s %10s bytes in %s s\n", $1, $2, $3, $4, $7 }'
    local package_uri=${feed_path%.txt}
    local size delta_uri delta_file delta_size
    size=$(stat -c %s "$server/root$package_uri")
    # The client offers the delta from its version when the feed has one; the updater falls back
    # to the full package in the same run when the delta does not prove itself.
    delta_uri=/updates/Velquist-Dureza-$from-to-$version.zip
    delta_file=$server/root$delta_uri
    delta_size=$([ -f "$delta_file" ] && stat -c %s "$delta_file" || echo 0)
    fetched() { # URI: bytes and seconds of its GETs answered 200 or 206
        access_part | awk -F'\t' -v uri="$1" '$1 == "GET" && $2 == uri && ($3 == 200 || $3 == 206) { n += $4; s += $7 }
            END { printf "%d %s\n", n, s + 0 }'
    }
    local got seconds delta_got delta_seconds downloaded
    read -r got seconds < <(fetched "$package_uri")
    read -r delta_got delta_seconds < <(fetched "$delta_uri")
    downloaded=0
    if [ "$delta_size" -gt 0 ] && [ "$delta_got" -ge "$delta_size" ]; then
        # nginx counts what it sent, also of an answer cut when the parts took over: the file's
        # own size is what the delta saves.
        echo "downloaded: the delta, $delta_size bytes, in $delta_seconds s, in the place of the full package's $size bytes ($(awk -v d="$delta_size" -v f="$size" 'BEGIN { printf "%.2f %%", 100 * d / f }'))"
        downloaded=$delta_size
    fi
    if [ "$got" -gt 0 ] || [ "$delta_got" -lt "$delta_size" ] || [ "$delta_size" -eq 0 ]; then
        echo "downloaded: $got of the full package's $size bytes in $seconds s$(awk -v b="$got" -v s="$seconds" \
            'BEGIN { if (s > 0) printf " (%.0f MiB/s)", b / s / 1048576 }')"
        [ "$got" -ge "$size" ] || fail "the package was not downloaded whole"
        downloaded=$((downloaded + size))
    fi
    access_part | grep -q "^POST	/report/downloaded?installation=demo	200	" ||
        fail "no download-complete report reached nginx"
    echo "report received: POST /report/downloaded?installation=demo, answered 200"
    local result_uri="/report/result?installation=demo&result=installed&version=$version"
    access_part | grep -q "^POST	$result_uri	200	" ||
        fail "no result request \"installed\" reached nginx"
    echo "result received: POST $result_uri, answered 200"

    step "client.log: the check, the client making way, the client started again"
    sed 's/^/    /' "$install_unix/client.log"
    local last_start
    last_start=$(grep '^start ' "$install_unix/client.log" | tail -n 1)
    case "$last_start" in
        *" version $version "*) echo "the client runs again, as version $version" ;;
        *) fail "the client started again, but not as $version: $last_start" ;;
    esac

    step "how the package folder was made, and the files replaced: by the updater, and by the assistant those the running updater held"
    run_part | grep -E '(updater|assistant): (the delta |move done|left behind|folder made|removed|the installation matches|result request)' |
        sed 's/^[^]]*] /    /'

    step "installed now: version $(cat "$install_unix/version.txt")"
    ls "$install_unix"
    # Byte for byte what the publisher laid out (client.log is the client's own).
    local differ
    differ=$(cd "$release" && find . -type f | while read -r f; do
        cmp -s "$f" "$install_unix/$f" || echo "$f"
    done)
    [ -z "$differ" ] || fail "installed files differ from release $version: $differ"
    echo "all $(cd "$release" && find . -type f | wc -l) files of release $version are in place, byte for byte"
    local left
    left=$(find "$temp_unix/LuAutoUpdate" -mindepth 1 -maxdepth 1 -printf '%f ' 2>/dev/null)
    echo "left in the work directory: ${left:-nothing}"
    run_part | grep -q "updater: package signature verified" || fail "the run log has no verified signature"
    summary+=("$(printf '%s -> %s: downloaded %d bytes of the full package'"'"'s %d (%s), in %s' "$from" "$version" \
        "$downloaded" "$size" "$(awk -v d="$downloaded" -v f="$size" 'BEGIN { printf "%.2f %%", 100 * d / f }')" "$took")")
}

update 1.0.0.0 2.0.0.0 "$v2"
[ -f "$install_unix/addons/lang/en.txt" ] || fail "the new folder addons\\lang was not installed"
echo "the new folder is there: addons\\lang\\en.txt"
[ ! -e "$install_unix/oldplugin.dll" ] || fail "oldplugin.dll, dropped from 2.0.0.0, is still installed"
echo "oldplugin.dll, dropped from 2.0.0.0, is gone"

# The client the update started runs: the user closes it before its next check.
client_pid=$(grep '^start ' "$install_unix/client.log" | tail -n 1 | awk '{ print $2 }')
step "the user closes the client 2.0.0.0 (process $client_pid): taskkill /PID $client_pid, its window's close"
win taskkill /PID "$client_pid" || fail "the client 2.0.0.0 (process $client_pid) could not be closed"
closed=
for _ in $(seq 1 100); do
    # Once it has ended its id names no process.
    status=0
    timeout 30 wine taskkill /PID "$client_pid" </dev/null >/dev/null 2>&1 || status=$?
    [ "$status" -eq 128 ] && { closed=1; break; }
    sleep 0.2
done
[ -n "$closed" ] || fail "the client 2.0.0.0 (process $client_pid) did not end within 20 s"
echo "closed"

update 2.0.0.0 3.0.0.0 "$v3"

step "the run log, for support: $temp_win\\LuAutoUpdate.log"
sed 's/^/    /' "$run_log"

step "what each update downloaded"
printf '    %s\n' "${summary[@]}"
printf '\nThe updates from 1.0.0.0 to 2.0.0.0 and to 3.0.0.0 went through.\n'
