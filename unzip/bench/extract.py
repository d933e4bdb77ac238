#!/usr/bin/env python3
"""Extraction benchmark: our reader (luau_extract.exe, driven as the install phase drives it)
against minizip's own miniunz.exe, both under Wine, on one 256 MiB deflated file and on 5,000
files of 4 KiB in 50 folders; native unzip beside them for reference.

Prints "key value note" lines. Ratios are throughputs, ours over miniunz's, from the medians.
Environment: LUAU_WIN_BIN, LUAU_WINE_PREFIX, LUAU_BENCH_DIR, LUAU_BENCH_RUNS (default 7, at least 5).
"""
import os
import shutil
import statistics
import subprocess
import sys
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from benchlib import Payload, is_current, mark_current, windows_path  # noqa: E402

ARCHIVE_VERSION = 3  # bump when the archives below change
LARGE_SIZE = 256 << 20
SMALL_FILES, SMALL_FOLDERS, SMALL_SIZE = 5000, 50, 4096


def log(text):
    print(text, file=sys.stderr, flush=True)


def make_archives(folder):
    stamp = os.path.join(folder, "version")
    large = os.path.join(folder, "large.zip")
    small = os.path.join(folder, "small.zip")
    if is_current(stamp, ARCHIVE_VERSION):
        return large, small
    os.makedirs(folder, exist_ok=True)
    payload = Payload()
    log("bench: writing a 256 MiB deflated archive (once)")
    with zipfile.ZipFile(large, "w") as z:
        info = zipfile.ZipInfo("payload/big.dat", (2024, 6, 1, 12, 0, 0))
        info.compress_type = zipfile.ZIP_DEFLATED
        with z.open(info, "w", force_zip64=False) as out:
            for _ in range(LARGE_SIZE >> 20):
                out.write(payload.take(1 << 20))
    log("bench: writing an archive of 5,000 small files (once)")
    with zipfile.ZipFile(small, "w") as z:
        for d in range(SMALL_FOLDERS):
            z.writestr(zipfile.ZipInfo("dir%02d/" % d, (2024, 6, 1, 12, 0, 0)), b"")
        for i in range(SMALL_FILES):
            name = "dir%02d/file%04d.bin" % (i % SMALL_FOLDERS, i)
            info = zipfile.ZipInfo(name, (2024, 6, 1, 12, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, payload.take(SMALL_SIZE))
    mark_current(stamp, ARCHIVE_VERSION)
    return large, small


def timed(command, out, errors, output=None):
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    # Output to a file, not a pipe: a Wine service started by the program would hold a pipe
    # open and the wait for its end would be timed too.
    with open(errors, "w+b") as err, open(output or os.devnull, "wb") as printed:
        start = time.perf_counter()
        result = subprocess.run(command, stdout=printed, stderr=err)
        elapsed = time.perf_counter() - start
        if result.returncode != 0:
            err.seek(0)
            raise SystemExit("bench: %s failed (%d): %s" % (" ".join(command[-4:]), result.returncode,
                                                           err.read().decode(errors="replace")))
    return elapsed


def tree_bytes(folder):
    total, files = 0, 0
    for root, _, names in os.walk(folder):
        for name in names:
            total += os.path.getsize(os.path.join(root, name))
            files += 1
    return total, files


def main():
    bin_dir = os.environ["LUAU_WIN_BIN"]
    prefix = os.environ["LUAU_WINE_PREFIX"]
    work = os.environ["LUAU_BENCH_DIR"]
    runs = max(5, int(os.environ.get("LUAU_BENCH_RUNS", "7")))
    large, small = make_archives(os.path.join(work, "archives"))
    out = os.path.join(work, "out")
    errors = os.path.join(work, "stderr.txt")
    wine = ["env", "WINEPREFIX=" + prefix, "WINEDEBUG=-all", "wine"]
    ours_exe = os.path.join(bin_dir, "luau_extract.exe")
    miniunz_exe = os.path.join(bin_dir, "miniunz.exe")

    for label, archive, expected_files in (("large", large, 1), ("small", small, SMALL_FILES)):
        commands = {
            "ours": wine + [ours_exe, windows_path(archive), windows_path(out)],
            "miniunz": wine + [miniunz_exe, "-x", "-o", windows_path(archive), "-d",
                               windows_path(out)],
            "native_unzip": ["unzip", "-q", "-o", archive, "-d", out],
        }
        times = {name: [] for name in commands}
        printed = os.path.join(work, "stdout.txt")
        for name, command in commands.items():  # warm-up, and a check of what each produces
            timed(command, out, errors, printed if name == "ours" else None)
            if name == "ours":
                with open(printed) as f:
                    peak = [int(line.split()[1]) for line in f
                            if line.startswith("peak_working_set_bytes")]
            got_bytes, got_files = tree_bytes(out)
            if got_files != expected_files:
                raise SystemExit("bench: %s extracted %d files of %s, not %d"
                                 % (name, got_files, label, expected_files))
        extracted = got_bytes
        for _ in range(runs):
            for name, command in commands.items():
                times[name].append(timed(command, out, errors))
        shutil.rmtree(out, ignore_errors=True)
        medians = {name: statistics.median(values) for name, values in times.items()}
        mib = extracted / (1 << 20)
        # Runs alternate, so each pair saw the same machine: the median of the pairs' ratios.
        ratio = statistics.median(m / o for m, o in zip(times["miniunz"], times["ours"]))
        print("extract_%s_vs_miniunz %.3f throughput ours / miniunz, median of %d paired runs"
              " (goal %s)" % (label, ratio, runs, "1.2" if label == "large" else "6.0"))
        if peak:
            print("extract_%s_peak_mib %.1f peak working set of ours under Wine"
                  % (label, peak[0] / (1 << 20)))
        for name in commands:
            print("extract_%s_%s_s %.3f median of %d runs, %.1f MiB/s (min %.3f, max %.3f)"
                  % (label, name, medians[name], runs, mib / medians[name], min(times[name]),
                     max(times[name])))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
