#!/bin/sh
# A small disk for the tests of a full disk:
#   full_disk.sh mount DIR [SIZE]   a tmpfs of SIZE (default 2m) on DIR, marked by DIR/.mounted
#   full_disk.sh unmount DIR
# Mounting needs root (as ./run and CI have); without it the test says why it skips.
set -u
dir=$2
size=${3:-2m}
case $1 in
mount)
    mkdir -p "$dir"
    if mountpoint -q "$dir"; then umount "$dir" 2>/dev/null || true; fi
    if mount -t tmpfs -o size="$size" luau-full-disk "$dir" 2>/dev/null; then
        : >"$dir/.mounted"
    else
        echo "no tmpfs could be mounted on $dir (not root?): the full-disk test will skip"
    fi
    ;;
unmount)
    if mountpoint -q "$dir"; then umount "$dir"; fi
    ;;
esac
exit 0
