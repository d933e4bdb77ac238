#!/usr/bin/env python3
"""Download benchmark: a 256 MiB package from nginx on 127.0.0.1 through Pandrel.dll
(luau_fetch.exe) with its default of 4 parts at once, with 1 and with 8, against a bare WinHTTP
read-and-write loop (pandrel_winhttp_loop.exe) under the same Wine, and native curl to the same
disk; each writes a new file and flushes it. For reference also the same loop with four Range
requests at once: WinHTTP's ceiling under Wine is one connection's. Then 4 parts against 1 from
nginx's location that limits each connection to 1 MiB/s (a 16 MiB file: 4 parts), and the time from
Cancel to Perform's return against a server that accepts and never answers, and during a
transfer of 4 parts.

The same 4 parts and 1, and curl, also write to a folder in memory (/dev/shm, when it is there
with room): on this disk curl is held to the disk's rate (about 200 MiB/s, 540 in memory) and
ours is not, so the rows in memory isolate the transfer. Beside them, the CPU time of the
prefix's wineserver during ours: every connection's reads go through that one thread (Wine's
WinHTTP makes about two requests of it per 8 KiB read), so 256 MiB over that time bounds what any
number of parts reaches.

Prints "key value note" lines. Ratios are throughputs, ours over the other's: the median of the
paired runs' ratios (runs alternate, so each pair saw the same machine).
Environment: LUAU_WIN_BIN, LUAU_WINE_PREFIX, LUAU_BENCH_DIR, LUAU_BENCH_RUNS (default
7, at least 5).
"""
import json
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

PACKAGE_SIZE = 256 << 20
THROTTLED_SIZE = 16 << 20
THROTTLED_RUNS = 3
CANCEL_AFTER_MS = 300
# Long enough at 1 MiB/s a connection for every part to run.
CANCEL_PARTS_AFTER_MS = 1500


MEMORY_DIR = "/dev/shm"


def memory_target():
    """A target in a folder in memory, or None when there is none with room for the file."""
    if not os.path.isdir(MEMORY_DIR) or shutil.disk_usage(MEMORY_DIR).free < 2 * PACKAGE_SIZE:
        return None
    return os.path.join(MEMORY_DIR, "luau-bench-%d.bin" % os.getpid())


def wineserver_of(prefix):
    """The pid of the prefix's running wineserver (its working folder is the prefix's server
    folder, named by the prefix's device and inode), or None."""
    info = os.stat(prefix)
    folder = "server-%x-%x" % (info.st_dev, info.st_ino)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % entry) as f:
                if not f.read().startswith("wineserver"):
                    continue
            if os.readlink("/proc/%s/cwd" % entry).endswith("/" + folder):
                return int(entry)
        except OSError:
            continue
    return None


def cpu_seconds(pid):
    """User and system CPU time of a process so far, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, TypeError):
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def log(text):
    print(text, file=sys.stderr, flush=True)


def make_package(root):
    path = os.path.join(root, "package.bin")
    if not os.path.exists(path) or os.path.getsize(path) != PACKAGE_SIZE:
        log("bench: writing a 256 MiB package (once)")
        os.makedirs(root, exist_ok=True)
        with open(path + ".tmp", "wb") as f:
            for _ in range(PACKAGE_SIZE >> 20):
                f.write(os.urandom(1 << 20))
        os.replace(path + ".tmp", path)
    return path


def run(command, output):
    """The program's "ok SECONDS BYTES" line, from a file: a Wine service started by the program
    could hold a pipe open past its end."""
    with open(output, "w+") as out:
        result = subprocess.run(command, stdout=out, stderr=subprocess.STDOUT)
        out.seek(0)
        text = out.read().strip()
    return result.returncode, text


def timed_windows(command, target, output, size=PACKAGE_SIZE):
    if os.path.exists(target):
        os.remove(target)
    code, text = run(command, output)
    fields = text.split()
    if code != 0 or len(fields) < 3 or fields[0] != "ok" or int(fields[2]) != size:
        raise SystemExit("bench: %s failed: %s" % (" ".join(command[4:-2]), text))
    return float(fields[1])


def timed_curl(url, target):
    if os.path.exists(target):
        os.remove(target)
    start = time.perf_counter()
    subprocess.run(["curl", "-sS", "--fail", "-o", target, url], check=True)
    # The others flush their file before they report; so does this.
    with open(target, "rb") as f:
        os.fsync(f.fileno())
    elapsed = time.perf_counter() - start
    if os.path.getsize(target) != PACKAGE_SIZE:
        raise SystemExit("bench: curl fetched %d bytes" % os.path.getsize(target))
    return elapsed


def silent_server(directory):
    """The HTTP tests' scripted server, answering nothing; its port."""
    os.makedirs(directory, exist_ok=True)
    for name in ("port", "stop", "stopped"):
        if os.path.exists(os.path.join(directory, name)):
            os.remove(os.path.join(directory, name))
    with open(os.path.join(directory, "scenario.json"), "w") as f:
        json.dump({"default": {"silent": True}}, f)
    process = subprocess.Popen(
        [sys.executable, os.path.join(ROOT, "http", "test_server.py"), directory],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 20
    while not os.path.exists(os.path.join(directory, "port")):
        if time.time() > deadline:
            raise SystemExit("bench: the silent server did not start")
        time.sleep(0.05)
    with open(os.path.join(directory, "port")) as f:
        return process, int(f.read())


def main():
    bin_dir = os.environ["LUAU_WIN_BIN"]
    prefix = os.environ["LUAU_WINE_PREFIX"]
    work = os.environ["LUAU_BENCH_DIR"]
    runs = max(5, int(os.environ.get("LUAU_BENCH_RUNS", "7")))
    make_package(os.path.join(work, "root"))
    throttled_path = os.path.join(work, "root", "throttled.bin")
    if not os.path.exists(throttled_path) or os.path.getsize(throttled_path) != THROTTLED_SIZE:
        with open(throttled_path, "wb") as f:
            f.write(os.urandom(THROTTLED_SIZE))
    target = os.path.join(work, "downloaded.bin")
    output = os.path.join(work, "output.txt")
    wine = ["env", "WINEPREFIX=" + prefix, "WINEDEBUG=-all", "wine"]
    times = {"ours": [], "ours_1_part": [], "ours_8_parts": [], "winhttp": [],
             "winhttp_4_parts": [], "curl": []}
    fetch = os.path.join(bin_dir, "luau_fetch.exe")
    in_memory = memory_target()
    memory_times = {"ours": [], "ours_1_part": [], "curl": []}
    wineserver = wineserver_of(prefix)
    wineserver_cpu = []

    with PackageServer(os.path.join(work, "nginx"), os.path.join(work, "root")) as server:
        url = server.url("/package.bin")
        commands = {
            "ours": wine + [fetch, url, windows_path(target)],
            "ours_1_part": wine + [fetch, "--connections", "1", url, windows_path(target)],
            "ours_8_parts": wine + [fetch, "--connections", "8", url, windows_path(target)],
            "winhttp": wine + [os.path.join(bin_dir, "pandrel_winhttp_loop.exe"), url,
                               windows_path(target)],
            "winhttp_4_parts": wine + [os.path.join(bin_dir, "pandrel_winhttp_loop.exe"),
                                       "--parts", "4", str(PACKAGE_SIZE), url,
                                       windows_path(target)],
        }
        timed_windows(commands["ours"], target, output)  # warm-up: page cache, Wine's server
        with open(target, "rb") as got, open(os.path.join(work, "root", "package.bin"), "rb") as sent:
            if got.read() != sent.read():
                raise SystemExit("bench: the library's file differs from the package")
        memory_commands = {
            "ours": wine + [fetch, url, windows_path(in_memory)],
            "ours_1_part": wine + [fetch, "--connections", "1", url, windows_path(in_memory)],
        } if in_memory else {}
        try:
            for turn in range(runs):
                log("bench: download run %d of %d" % (turn + 1, runs))
                for name, command in commands.items():
                    before = cpu_seconds(wineserver)
                    times[name].append(timed_windows(command, target, output))
                    after = cpu_seconds(wineserver)
                    if name == "ours" and before is not None and after is not None:
                        wineserver_cpu.append(after - before)
                times["curl"].append(timed_curl(url, target))
                for name, command in memory_commands.items():
                    memory_times[name].append(timed_windows(command, in_memory, output))
                if in_memory:
                    memory_times["curl"].append(timed_curl(url, in_memory))
                    os.remove(in_memory)
        finally:
            if in_memory and os.path.exists(in_memory):
                os.remove(in_memory)
        # One connection held to 1 MiB/s, as a server that limits each one holds it.
        throttled = {"4": [], "1": []}
        slow = server.url("/slow/throttled.bin")
        for turn in range(THROTTLED_RUNS):
            log("bench: throttled run %d of %d" % (turn + 1, THROTTLED_RUNS))
            for parts in throttled:
                throttled[parts].append(timed_windows(
                    wine + [fetch, "--connections", parts, slow, windows_path(target)], target,
                    output, THROTTLED_SIZE))
        cancels_parted = []
        for turn in range(runs):
            if os.path.exists(target):
                os.remove(target)
            code, text = run(wine + [fetch, "--connections", "4", "--cancel-after",
                                     str(CANCEL_PARTS_AFTER_MS), slow, windows_path(target)],
                             output)
            fields = text.split()
            if code != 0 or len(fields) != 3 or fields[0] != "cancelled" or fields[2] != "1000":
                raise SystemExit("bench: cancel run of 4 parts failed: %s" % text)
            cancels_parted.append(float(fields[1]))
    if os.path.exists(target):
        os.remove(target)

    def paired(slower, faster):
        return statistics.median(s / f for s, f in zip(slower, faster))

    mib = PACKAGE_SIZE / (1 << 20)
    print("download_segmented_vs_single %.3f throughput 4 parts / 1, median of %d paired runs"
          " (goal at least 3.5)" % (paired(times["ours_1_part"], times["ours"]), runs))
    print("download_vs_winhttp %.3f throughput ours (4 parts) / bare WinHTTP loop, median of %d"
          " paired runs" % (paired(times["winhttp"], times["ours"]), runs))
    print("download_vs_curl %.3f throughput ours (4 parts) / native curl, median of %d paired"
          " runs (goal at least 0.35)" % (paired(times["curl"], times["ours"]), runs))
    print("download_8_parts_vs_curl %.3f throughput ours (8 parts) / native curl, median of %d"
          " paired runs (goal at least 0.6)" % (paired(times["curl"], times["ours_8_parts"]), runs))
    print("download_throttled_vs_single %.3f throughput 4 parts / 1 at 1 MiB/s a connection,"
          " median of %d paired runs (goal at least 3.5)"
          % (paired(throttled["1"], throttled["4"]), THROTTLED_RUNS))
    if in_memory:
        print("download_segmented_vs_single_in_memory %.3f throughput 4 parts / 1, the file in"
              " memory (%s), median of %d paired runs: the transfer without the disk"
              % (paired(memory_times["ours_1_part"], memory_times["ours"]), MEMORY_DIR, runs))
        print("download_vs_curl_in_memory %.3f throughput ours (4 parts) / native curl, both"
              " into memory (%s), median of %d paired runs: on disk curl is held to the disk's"
              " rate" % (paired(memory_times["curl"], memory_times["ours"]), MEMORY_DIR, runs))
    else:
        print("download_in_memory skipped: no folder in memory with room (%s)" % MEMORY_DIR)
    if wineserver_cpu:
        median = statistics.median(wineserver_cpu)
        print("download_wineserver_cpu_s %.3f CPU time of the prefix's wineserver while ours (4"
              " parts) fetches 256 MiB, median of %d (max %.3f): every connection's reads go"
              " through it, so about %.0f MiB/s is the most any number of parts reaches"
              % (median, len(wineserver_cpu), max(wineserver_cpu), mib / median))
    for name, values in times.items():
        median = statistics.median(values)
        print("download_%s_mib_s %.1f median of %d runs, %.3f s (min %.3f, max %.3f)"
              % (name, mib / median, runs, median, min(values), max(values)))
    for name, values in memory_times.items():
        if values:
            median = statistics.median(values)
            print("download_%s_in_memory_mib_s %.1f median of %d runs, %.3f s (min %.3f, max"
                  " %.3f)" % (name, mib / median, runs, median, min(values), max(values)))
    sys.stdout.flush()

    process, port = silent_server(os.path.join(work, "silent"))
    cancels = []
    try:
        for turn in range(runs):
            code, text = run(wine + [os.path.join(bin_dir, "luau_fetch.exe"), "--cancel-after",
                                     str(CANCEL_AFTER_MS), "http://127.0.0.1:%d/package" % port,
                                     windows_path(target)], output)
            fields = text.split()
            if code != 0 or len(fields) != 3 or fields[0] != "cancelled" or fields[2] != "1000":
                raise SystemExit("bench: cancel run failed: %s" % text)
            cancels.append(float(fields[1]))
    finally:
        with open(os.path.join(work, "silent", "stop"), "w"):
            pass
        process.wait(10)
    print("cancel_ms %.3f Cancel to Perform's return while 4 parts come, median of %d"
          " (max %.3f; goal at most 200)"
          % (statistics.median(cancels_parted), runs, max(cancels_parted)))
    print("cancel_silent_ms %.3f Cancel to Perform's return against a silent server, median of"
          " %d (max %.3f; bound 200)" % (statistics.median(cancels), runs, max(cancels)))


if __name__ == "__main__":
    main()
