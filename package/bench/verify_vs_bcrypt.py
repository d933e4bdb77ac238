#!/usr/bin/env python3
"""Package check benchmark: the updater's verification of a signed 256 MiB zip package
(luau_verify_package.exe: the archive opened, every byte read through the reader's handle and
hashed with CNG, the ECDSA signature checked) against a bare CNG SHA-256 loop over the same file
(luau_sha256.exe), both under Wine.

Prints "key value note" lines; the ratio is throughput, the check's over the bare loop's, the
median of paired runs. Environment: LUAU_WIN_BIN, LUAU_WINE_PREFIX, LUAU_BENCH_DIR,
LUAU_PUBLISHER (the native publisher tool), LUAU_BENCH_RUNS (default 7, at least 5).
"""
import os
import random
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from benchlib import is_current, mark_current, run_logged, windows_path  # noqa: E402

PACKAGE_VERSION = 2  # bump when the package below changes
SIZE = 256 << 20
VERSION = "1.0.0.0"


def log(text):
    print(text, file=sys.stderr, flush=True)


def make_package(work, publisher):
    stamp = os.path.join(work, "version")
    package = os.path.join(work, "package.zip")
    keys = os.path.join(work, "keys")
    if is_current(stamp, PACKAGE_VERSION):
        return package, keys
    shutil.rmtree(work, ignore_errors=True)
    folder = os.path.join(work, "install", "Velquist-Dureza")
    os.makedirs(folder)
    log("bench: writing a signed 256 MiB package (once)")
    # Data that does not deflate, so the package is as large as its payload.
    rng = random.Random(20240601)
    with open(os.path.join(folder, "payload.bin"), "wb") as f:
        for _ in range(SIZE >> 20):
            f.write(rng.randbytes(1 << 20))
    # The client's version, which the tool checks against the release's.
    with open(os.path.join(folder, "version.txt"), "w") as f:
        f.write(VERSION + "\n")
    subprocess.run([publisher, "keygen", keys], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([publisher, "package", "--key", os.path.join(keys, "package.key"),
                    "--product", "Velquist-Dureza", "--version", VERSION, folder, package],
                   check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(os.path.join(work, "install"))
    mark_current(stamp, PACKAGE_VERSION)
    return package, keys


def timed(command, errors, expect):
    elapsed, code, text = run_logged(command, errors)
    if code != 0 or expect not in text:
        raise SystemExit("bench: %s failed (%d): %s" % (os.path.basename(command[4]), code, text))
    return elapsed


def main():
    bin_dir = os.environ["LUAU_WIN_BIN"]
    prefix = os.environ["LUAU_WINE_PREFIX"]
    work = os.path.join(os.environ["LUAU_BENCH_DIR"], "verify")
    publisher = os.environ["LUAU_PUBLISHER"]
    runs = max(5, int(os.environ.get("LUAU_BENCH_RUNS", "7")))
    package, keys = make_package(work, publisher)
    errors = os.path.join(work, "output.txt")
    wine = ["env", "WINEPREFIX=" + prefix, "WINEDEBUG=-all", "wine"]
    commands = {
        "verify": (wine + [os.path.join(bin_dir, "luau_verify_package.exe"), windows_path(package),
                           windows_path(keys) + "\\", VERSION], "verified"),
        "bcrypt": (wine + [os.path.join(bin_dir, "luau_sha256.exe"), windows_path(package)], ""),
    }
    for command, expect in commands.values():  # warm-up, and a check that the package verifies
        timed(command, errors, expect)
    times = {name: [] for name in commands}
    for _ in range(runs):
        for name, (command, expect) in commands.items():
            times[name].append(timed(command, errors, expect))
    mib = os.path.getsize(package) / (1 << 20)
    ratio = statistics.median(b / v for b, v in zip(times["bcrypt"], times["verify"]))
    print("verify_vs_bcrypt %.3f throughput of the package check / bare BCrypt SHA-256 loop, "
          "median of %d paired runs (goal 0.9)" % (ratio, runs))
    for name in commands:
        median = statistics.median(times[name])
        print("verify_%s_s %.3f median of %d runs over %.0f MiB, %.1f MiB/s (min %.3f, max %.3f)"
              % (name, median, runs, mib, mib / median, min(times[name]), max(times[name])))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
