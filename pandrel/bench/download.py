#!/usr/bin/env python3
"""Download benchmark: a 256 MiB package from nginx on 127.0.0.1 through Pandrel.dll
(luau_fetch.exe) against a bare WinHTTP read-and-write loop (pandrel_winhttp_loop.exe) under the
same Wine, and native curl to the same disk; each writes a new file and flushes it. For reference
also the same loop with four Range requests at once: WinHTTP's ceiling under Wine is one
connection's. Then the time from Cancel to Perform's return against a server that accepts and
never answers.

Prints "key value note" lines. Ratios are throughputs, ours over the other's: the median of the
paired runs' ratios (runs alternate, so each pair saw the same machine).
Environment: LUAU_WIN_BIN, LUAU_WINE_PREFIX, LUAU_BENCH_DIR, LUAU_BENCH_RUNS (default
7, at least 5).
"""
import json
import os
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
CANCEL_AFTER_MS = 300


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


def timed_windows(command, target, output):
    if os.path.exists(target):
        os.remove(target)
    code, text = run(command, output)
    fields = text.split()
    if code != 0 or len(fields) < 3 or fields[0] != "ok" or int(fields[2]) != PACKAGE_SIZE:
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
    target = os.path.join(work, "downloaded.bin")
    output = os.path.join(work, "output.txt")
    wine = ["env", "WINEPREFIX=" + prefix, "WINEDEBUG=-all", "wine"]
    times = {"ours": [], "winhttp": [], "winhttp_4_parts": [], "curl": []}

    with PackageServer(os.path.join(work, "nginx"), os.path.join(work, "root")) as server:
        url = server.url("/package.bin")
        commands = {
            "ours": wine + [os.path.join(bin_dir, "luau_fetch.exe"), url, windows_path(target)],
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
        for turn in range(runs):
            log("bench: download run %d of %d" % (turn + 1, runs))
            for name, command in commands.items():
                times[name].append(timed_windows(command, target, output))
            times["curl"].append(timed_curl(url, target))
    os.remove(target)

    mib = PACKAGE_SIZE / (1 << 20)
    for other, goal in (("winhttp", " (goal 0.9)"), ("curl", "")):
        ratio = statistics.median(o / u for o, u in zip(times[other], times["ours"]))
        print("download_vs_%s %.3f throughput ours / %s, median of %d paired runs%s"
              % (other, ratio, "bare WinHTTP loop" if other == "winhttp" else "native curl",
                 runs, goal))
    for name, values in times.items():
        median = statistics.median(values)
        print("download_%s_mib_s %.1f median of %d runs, %.3f s (min %.3f, max %.3f)"
              % (name, mib / median, runs, median, min(values), max(values)))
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
    print("cancel_ms %.3f Cancel to Perform's return against a silent server, median of %d"
          " (max %.3f; bound 200)" % (statistics.median(cancels), runs, max(cancels)))


if __name__ == "__main__":
    main()
