#!/usr/bin/env bash
# screenshots.sh BIN PREFIX DIR: PNG pictures of the skinned windows in both languages, taken on
# the X server of $DISPLAY (tools/with-xvfb) through the Wine prefix PREFIX (x11 driver), which
# is this script's alone: its server is stopped at the start and at the end.
set -euo pipefail
bin=$(realpath "$1")
prefix=$(realpath "$2")
out=$(realpath -m "$3")
mkdir -p "$out"
. "$(dirname "$0")/wine-env.sh"
export WINEPREFIX=$prefix
work=$(mktemp -d)
# Our own server for this display.
wineserver -k 2>/dev/null || true
wine_start 10
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT

# set_dpi DPI: the display's DPI, which Wine reads from the registry when its server starts.
set_dpi() {
    wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f \
        </dev/null >/dev/null 2>&1
    wineserver -k 2>/dev/null || true
    wine_start 10
}
set_dpi 96

# shot NAME LANGUAGE KIND NUMBER [PROGRAM]
shot() {
    local name=$1 ready=$work/$1.ready
    wine "$bin/${5:-luau_skin_demo.exe}" "$2" "$3" "$4" "Z:${ready//\//\\}" </dev/null >/dev/null 2>&1 &
    local demo=$!
    for _ in $(seq 1 300); do
        [ -s "$ready" ] && break
        sleep 0.1
    done
    if [ ! -s "$ready" ]; then
        echo "screenshots: $name did not show" >&2
        kill "$demo" 2>/dev/null || true
        return 1
    fi
    read -r x y w h <"$ready"
    import -window root -crop "${w}x${h}+${x}+${y}" +repage "$out/$name.png"
    rm -f "$ready"
    wait "$demo" || true
    echo "$out/$name.png"
}

for lang in zh en; do
    for percent in 0 57 100; do
        shot "progress-$percent-$lang" "$lang" progress "$percent"
    done
    shot "box-warning-ok-$lang" "$lang" box 0x30
    shot "box-info-ok-$lang" "$lang" box 0
    shot "box-yes-no-$lang" "$lang" box 4
    shot "box-retry-cancel-$lang" "$lang" box 0x45
    shot "box-ok-cancel-$lang" "$lang" box 1
    # The updater's own window in a download, its numbers from a simulated transfer.
    shot "download-40-$lang" "$lang" download 40 luau_frame_demo.exe
done

# At 150 and 200 %: the progress window and two boxes, as NAME-144.png and NAME-192.png.
for dpi in 144 192; do
    set_dpi "$dpi"
    for lang in zh en; do
        shot "progress-57-$lang-$dpi" "$lang" progress 57
        shot "download-40-$lang-$dpi" "$lang" download 40 luau_frame_demo.exe
        shot "box-warning-ok-$lang-$dpi" "$lang" box 0x30
        shot "box-retry-cancel-$lang-$dpi" "$lang" box 0x45
    done
done
