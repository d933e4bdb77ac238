#!/usr/bin/env python3
"""Download memory benchmark: the peak working set of the real LuAutoUpdate.exe while its
download phase fetches a 64 MiB and a 1 GiB package from nginx on 127.0.0.1 (DOWNLOAD_TYPE 2,
silent; INSTALL_TYPE 0, so nothing is installed). A steady transfer keeps memory flat whatever
the size: the goal is both under 32 MiB and within a few MiB of each other.

Measured: VmHWM of the Unix process that runs the updater under Wine, the kernel's own high-water
mark of its resident memory, polled every 20 ms while it runs (the mark only grows, so the last
reading before the end holds the peak of the whole download). It counts everything resident in
that process, Wine's DLLs and loader included, as Windows counts PeakWorkingSetSize; Wine's
GetProcessMemoryInfo reports the same figure from the same source. Also printed: the peak of a
run without a transfer (DOWNLOAD_TYPE 4), what the program costs before any download.

Prints "key value note" lines; each figure is the median of LUAU_BENCH_RUNS runs (default 3,
at least 1). The 1 GiB package is a sparse file and is deleted afterwards with the download.
Environment: LUAU_WIN_BIN, LUAU_WINE_PREFIX, LUAU_BENCH_DIR.
"""
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "testing"))
from benchlib import windows_path  # noqa: E402
from package_server import PackageServer  # noqa: E402

VERSION = "2.0.0.0"
SIZES = (("64m", 64 << 20), ("1g", 1 << 30))
POLL_S = 0.02
RUN_LIMIT_S = 600


def log(text):
    print(text, file=sys.stderr, flush=True)


def updater_processes(exe_unix):
    """Pids of the Unix processes that run this copy of the updater (Wine names a process by
    its Windows path, which ends with the copy's folder and name)."""
    tail = exe_unix.replace("/", "\\").lower()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                first = f.read().split(b"\0")[0].decode(errors="replace").lower()
        except OSError:
            continue
        if first.endswith(tail) or first.endswith(tail.replace("\\", "/")):
            found.append(int(entry))
    return found


def high_water_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def run_once(wine, app, temp, arguments, output):
    """The updater's peak resident memory in MiB, and its run log."""
    shutil.rmtree(temp, ignore_errors=True)
    os.makedirs(temp)
    exe = os.path.join(app, "LuAutoUpdate.exe")
    with open(output, "w") as out:
        # Wine takes the temporary folder from the Windows side: set for the updater alone.
        process = subprocess.Popen(
            wine + ["cmd", "/c", "set TMP=%s&& set TEMP=%s&& %s /VERSION=%s %s"
                    % (windows_path(temp), windows_path(temp), windows_path(exe), VERSION,
                       arguments)],
            stdout=out, stderr=subprocess.STDOUT)
        peak = {}
        deadline = time.time() + RUN_LIMIT_S
        # Until cmd has ended and so has the updater (cmd need not wait for a GUI program).
        while time.time() < deadline:
            pids = updater_processes(exe)
            for pid in pids:
                kib = high_water_kib(pid)
                if kib is not None:
                    peak[pid] = max(peak.get(pid, 0), kib)
            if process.poll() is not None and not pids:
                break
            time.sleep(POLL_S)
        else:
            process.kill()
            raise SystemExit("bench: the updater did not end within %d s" % RUN_LIMIT_S)
    log_path = os.path.join(temp, "LuAutoUpdate.log")
    text = open(log_path, encoding="utf-8").read() if os.path.exists(log_path) else ""
    if len(peak) != 1:
        raise SystemExit("bench: found %d updater processes:\n%s" % (len(peak), text))
    return next(iter(peak.values())) / 1024.0, text


def main():
    bin_dir = os.environ["LUAU_WIN_BIN"]
    prefix = os.environ["LUAU_WINE_PREFIX"]
    work = os.path.join(os.environ["LUAU_BENCH_DIR"], "download_memory")
    runs = max(1, int(os.environ.get("LUAU_BENCH_RUNS", "3")))
    wine = ["env", "WINEPREFIX=" + prefix, "WINEDEBUG=-all", "wine"]
    shutil.rmtree(work, ignore_errors=True)
    root = os.path.join(work, "root")
    app = os.path.join(work, "Programs", "Velquist-Dureza")
    temp = os.path.join(work, "tmp")
    output = os.path.join(work, "output.txt")
    os.makedirs(root)
    os.makedirs(app)
    for name in ("LuAutoUpdate.exe", "Skorrin.dll", "Pandrel.dll"):
        shutil.copy(os.path.join(bin_dir, name), app)
    shutil.copytree(os.path.join(bin_dir, "LuAutoUpdate"), os.path.join(app, "LuAutoUpdate"))

    figures = {}
    try:
        with PackageServer(os.path.join(work, "nginx"), root) as server:
            report = server.url("/report/done")
            baseline = statistics.median(
                run_once(wine, app, temp, "/DOWNLOAD_TYPE=4 /INSTALL_TYPE=0", output)[0]
                for _ in range(runs))
            for label, size in SIZES:
                package = os.path.join(root, "package-%s.bin" % label)
                with open(package, "wb") as f:
                    f.truncate(size)
                arguments = ("/DOWNLOAD_TYPE=2 /INSTALL_TYPE=0 /DOWNLOAD_MODE=0 /UPGRADE_URL=%s"
                             " /UPGRADE_COMPLETE_URL=%s"
                             % (server.url("/package-%s.bin" % label), report))
                peaks = []
                for turn in range(runs):
                    log("bench: updater download of %s, run %d of %d" % (label, turn + 1, runs))
                    peak, text = run_once(wine, app, temp, arguments, output)
                    downloaded = os.path.join(temp, "LuAutoUpdate", "LuAutoUpdate_" + VERSION)
                    got = os.path.getsize(downloaded) if os.path.exists(downloaded) else -1
                    if got != size or "downloaded %d bytes" % size not in text:
                        raise SystemExit("bench: the download of %s failed (%d bytes):\n%s"
                                         % (label, got, text))
                    if "4 parts at once" not in text:
                        raise SystemExit("bench: the download of %s did not run 4 parts at once:"
                                         "\n%s" % (label, text))
                    os.remove(downloaded)
                    peaks.append(peak)
                figures[label] = (statistics.median(peaks), min(peaks), max(peaks))
                os.remove(package)
    finally:
        shutil.rmtree(temp, ignore_errors=True)
        for label, _ in SIZES:
            path = os.path.join(root, "package-%s.bin" % label)
            if os.path.exists(path):
                os.remove(path)

    for label, _ in SIZES:
        median, low, high = figures[label]
        print("peak_mem_%s_mib %.1f peak working set (VmHWM) of LuAutoUpdate.exe downloading %s"
              " in 4 parts at once (the default), median of %d (min %.1f, max %.1f; without a"
              " transfer %.1f; goal: every run at most 32)"
              % (label, median, "64 MiB" if label == "64m" else "1 GiB", runs, low, high,
                 baseline))


if __name__ == "__main__":
    main()
