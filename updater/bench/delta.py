#!/usr/bin/env python3
"""Delta benchmarks, on packages the publisher tool makes:

- delta_bytes_ratio: the delta's size over the full package's for a realistic pair, two builds
  of a sample installation where an 8 MiB DLL (Wine's own PE files as its bytes) changes as a
  recompile changes it (2 KiB of new code in the middle, and 4 bytes every KiB: the addresses
  that moved) and a 64 MiB data file by 1 % (ten blocks of 64 KiB). Goal: at most 0.05.
- delta_peak_mem_mib: the memory that applying a patch to a 200 MiB file (1 MiB changed in the
  middle) takes beyond applying one to a 256 KiB file, as the updater applies it
  (luau_delta_apply.exe, updater/delta_apply.h), under Wine. Measured as RssAnon of the Unix
  process, polled every 20 ms: its private memory. The working set (VmHWM, which Wine reports
  as PeakWorkingSetSize) also counts the pages of the two mapped files. The apply takes them out
  of it close behind its hashes (VirtualUnlock on pages that are not locked, as Windows
  documents), but Wine 8 leaves them resident (VirtualUnlock, SetProcessWorkingSetSize and
  EmptyWorkingSet change nothing there): under Wine the working set grows with the files, so it
  is printed in the note and is not within the goal; the row's figure is the private memory.
  Goal: within 16 MiB.

- delta_apply_200mib_s: that apply's own time: the base hashed on a thread beside the decode,
  the result hashed on another as its blocks come out, so about one pass of SHA-256 (CNG, which
  under Wine hashes about 120-200 MiB/s) over the larger file.

- delta_apply_vs_full: the real LuAutoUpdate.exe updating an installation of the realistic
  pair's first build to its second (DOWNLOAD_TYPE 2, INSTALL_TYPE 2) with the delta offered,
  over the same update without it: from its first "downloading" line to "the installation
  matches the release" in its run log (download from nginx on 127.0.0.1, apply or unpack, move
  and check). The median of LUAU_BENCH_RUNS paired runs (default 3). Goal: at most 0.5.
  On loopback the full package's download is almost free, so the row is bound by the hashing
  and the move that both updates share. delta_apply_vs_full_at_1_mib_s is the same pair fetched
  from nginx's /slow/ location (1 MiB/s a connection, as a long route or a server that limits
  each connection gives), one paired run: what a delta saves where the bytes cost time.
Prints "key value note" lines. Environment: LUAU_WIN_BIN, LUAU_WINE_PREFIX, LUAU_BENCH_DIR,
LUAU_PUBLISHER.
"""
import os
import random
import shutil
import subprocess
import statistics
import sys
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing"))
from benchlib import (Payload, is_current, mark_current, run_logged, updater_marks,  # noqa: E402
                      windows_path)
from package_server import PackageServer  # noqa: E402
from download_memory import updater_processes  # noqa: E402
from make_delta_fixtures import PRODUCT, release  # noqa: E402

INPUT_VERSION = 1  # bump when the releases below change
POLL_S = 0.02
RUN_LIMIT_S = 600


def log(text):
    print(text, file=sys.stderr, flush=True)


def package(publisher, work, v1, v2, out):
    os.makedirs(os.path.dirname(out), exist_ok=True)
    keys = os.path.join(work, "keys")
    if not os.path.exists(keys):
        subprocess.run([publisher, "keygen", keys], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([publisher, "package", "--key", os.path.join(keys, "package.key"),
                    "--product", PRODUCT, "--version", "2.0.0.0", "--previous", v1, "--force",
                    v2, out], check=True, stdout=subprocess.DEVNULL)
    feed = dict(line.split("=", 1) for line in open(out + ".txt").read().splitlines())
    delta = feed["delta"].split()
    return int(feed["size"]), int(delta[2]), os.path.join(os.path.dirname(out), delta[1])


def make_pair(work, publisher):
    """The realistic pair: (full package's size, delta's size)."""
    stamp = os.path.join(work, "version")
    sizes = os.path.join(work, "sizes")
    if is_current(stamp, INPUT_VERSION) and os.path.exists(sizes):
        return tuple(int(n) for n in open(sizes).read().split())
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    log("bench: two builds of an 8 MiB DLL and a 64 MiB data file (once)")
    rng = random.Random(20261219)
    dll = Payload().take(8 << 20)
    data = rng.randbytes(64 << 20)
    new_dll = bytearray(dll[: len(dll) // 2] + rng.randbytes(2048) + dll[len(dll) // 2:])
    for at in range(512, len(new_dll), 1024):
        new_dll[at:at + 4] = rng.randbytes(4)
    new_data = bytearray(data)
    for block in range(10):
        at = (block * 6 + 3) << 20
        new_data[at:at + (64 << 10)] = rng.randbytes(64 << 10)
    v1 = release(work, "v1", "1.0.0.0", {"bin/engine.dll": dll, "data/world.pak": data})
    v2 = release(work, "v2", "2.0.0.0", {"bin/engine.dll": bytes(new_dll),
                                         "data/world.pak": bytes(new_data)})
    full, delta, _ = package(publisher, work, v1, v2, os.path.join(work, "out", "full.zip"))
    with open(sizes, "w") as f:
        f.write("%d %d" % (full, delta))
    mark_current(stamp, INPUT_VERSION)
    return full, delta


def make_patches(work, publisher):
    """Patches of a 200 MiB and a 256 KiB file: {name: (base, patch, size, sha256, base sha256)}."""
    stamp = os.path.join(work, "version")
    if not is_current(stamp, INPUT_VERSION):
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        log("bench: a 200 MiB file and its patch (once)")
        rng = random.Random(200)
        files = {"big.bin": rng.randbytes(200 << 20), "small.bin": rng.randbytes(256 << 10)}
        changed = {}
        for name, data in files.items():
            middle, span = len(data) // 2, min(1 << 20, len(data) // 64)
            changed[name] = data[:middle] + rng.randbytes(span) + data[middle + span:]
        v1 = release(work, "v1", "1.0.0.0", files)
        v2 = release(work, "v2", "2.0.0.0", changed)
        _, _, delta = package(publisher, work, v1, v2, os.path.join(work, "out", "full.zip"))
        with zipfile.ZipFile(delta) as archive:
            manifest = archive.read("LuAutoUpdate.luau-manifest").decode()
            for name in files:
                with open(os.path.join(work, name + ".patch"), "wb") as out:
                    out.write(archive.read(PRODUCT + "/" + name + ".luau-patch"))
        with open(os.path.join(work, "manifest.txt"), "w") as out:
            out.write(manifest)
        mark_current(stamp, INPUT_VERSION)
    lines = open(os.path.join(work, "manifest.txt")).read().splitlines()
    files = {l.split(" ", 3)[3]: l.split(" ") for l in lines if l.startswith("file ")}
    bases = {l.split(" ", 2)[2]: l.split(" ")[1] for l in lines if l.startswith("patch ")}
    return {name: (os.path.join(work, "v1", PRODUCT, name), os.path.join(work, name + ".patch"),
                   files[name][1], files[name][2], bases[name]) for name in bases}


def status_kib(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def apply_peaks(wine, tool, work, base, patch, size, sha256, base_sha256):
    """Peak private (RssAnon) and resident (VmHWM) memory of one apply, in MiB, and the
    apply's own time in seconds."""
    out = os.path.join(work, "result.bin")
    process = subprocess.Popen(
        wine + [tool, windows_path(base), windows_path(patch), windows_path(out), size, sha256,
                base_sha256], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    anon = resident = 0
    deadline = time.time() + RUN_LIMIT_S
    while process.poll() is None and time.time() < deadline:
        for pid in updater_processes(tool):
            anon = max(anon, status_kib(pid, "RssAnon") or 0)
            resident = max(resident, status_kib(pid, "VmHWM") or 0)
        time.sleep(POLL_S)
    text = process.communicate()[0].decode(errors="replace")
    if process.returncode != 0 or not text.startswith("applied"):
        raise SystemExit("bench: the patch was not applied: " + text)
    os.remove(out)
    return anon / 1024.0, resident / 1024.0, int(text.split()[1]) / 1000.0


def update_seconds(wine, bin_dir, pair, run_dir, arguments):
    """Seconds of one update of a fresh copy of the pair's first build, from its run log."""
    shutil.rmtree(run_dir, ignore_errors=True)
    app = os.path.join(run_dir, "Programs", PRODUCT)
    shutil.copytree(os.path.join(pair, "v1", PRODUCT), app)
    for name in ("LuAutoUpdate.exe", "LuAutoUpdateAssist.exe", "Skorrin.dll", "Pandrel.dll"):
        shutil.copy(os.path.join(bin_dir, name), app)
    shutil.copytree(os.path.join(bin_dir, "LuAutoUpdate"), os.path.join(app, "LuAutoUpdate"))
    shutil.copy(os.path.join(pair, "keys", "LuAutoUpdate.trust"), app)
    temp = os.path.join(run_dir, "tmp")
    os.makedirs(temp)
    # Wine takes the temporary folder from the Windows side: set for the updater alone.
    _, code, text = run_logged(
        wine + ["cmd", "/c", "set TMP=%s&& set TEMP=%s&& %s /VERSION=2.0.0.0 %s"
                % (windows_path(temp), windows_path(temp),
                   windows_path(os.path.join(app, "LuAutoUpdate.exe")), arguments)],
        os.path.join(run_dir, "output.txt"))
    marks = [("start", "downloading "), ("end", "the installation matches the release")]
    times, lines = updater_marks(os.path.join(temp, "LuAutoUpdate.log"), marks)
    if code != 0 or "end" not in times:
        raise SystemExit("bench: the update did not install (%d): %s\n%s"
                         % (code, text, "\n".join(lines)))
    return (times["end"] - times["start"]).total_seconds(), lines


def apply_vs_full(wine, bin_dir, work, location="/", runs=None):
    """(delta update s, full update s) medians over paired runs of the realistic pair, both
    fetched from below `location` of the server."""
    pair = os.path.join(work, "pair")
    out = os.path.join(pair, "out")
    feed = dict(line.split("=", 1) for line in open(os.path.join(out, "full.zip.txt"))
                .read().splitlines())
    _, delta_file, delta_size, delta_sha256 = feed["delta"].split()
    if runs is None:
        runs = max(1, int(os.environ.get("LUAU_BENCH_RUNS", "3")))
    with PackageServer(os.path.join(work, "nginx"), out) as server:
        full = "/DOWNLOAD_TYPE=2 /INSTALL_TYPE=2 /DOWNLOAD_MODE=0 /UPGRADE_URL=" + \
            server.url(location + "full.zip")
        delta = "%s /UPGRADE_DELTA_URL=%s /UPGRADE_DELTA_SIZE=%s /UPGRADE_DELTA_SHA256=%s" % (
            full, server.url(location + delta_file), delta_size, delta_sha256)
        times = {"delta": [], "full": []}
        for turn in range(runs):
            for kind, arguments in (("delta", delta), ("full", full)):
                log("bench: the %s update, run %d of %d" % (kind, turn + 1, runs))
                seconds, lines = update_seconds(wine, bin_dir, pair,
                                                os.path.join(work, "update"), arguments)
                applied = any("the delta from 1.0.0.0 is applied" in line for line in lines)
                if applied != (kind == "delta"):
                    raise SystemExit("bench: the %s update went otherwise:\n%s"
                                     % (kind, "\n".join(lines)))
                times[kind].append(seconds)
    shutil.rmtree(os.path.join(work, "update"), ignore_errors=True)
    return statistics.median(times["delta"]), statistics.median(times["full"])


def main():
    publisher = os.environ["LUAU_PUBLISHER"]
    work = os.path.join(os.environ["LUAU_BENCH_DIR"], "delta")
    wine = ["env", "WINEPREFIX=" + os.environ["LUAU_WINE_PREFIX"], "WINEDEBUG=-all", "wine"]
    tool = os.path.join(os.environ["LUAU_WIN_BIN"], "luau_delta_apply.exe")

    full, delta = make_pair(os.path.join(work, "pair"), publisher)
    print("delta_bytes_ratio %.4f delta %d bytes over full package %d bytes (goal <= 0.05)"
          % (delta / full, delta, full), flush=True)

    patches = make_patches(os.path.join(work, "big"), publisher)
    small = apply_peaks(wine, tool, work, *patches["small.bin"])
    big = apply_peaks(wine, tool, work, *patches["big.bin"])
    print("delta_peak_mem_mib %.1f private memory of a 200 MiB apply beyond a 256 KiB one "
          "(%.1f vs %.1f MiB; goal <= 16); its working set under Wine %.1f vs %.1f MiB, the "
          "mapped files' pages, which Wine keeps resident (not within the goal)"
          % (big[0] - small[0], big[0], small[0], big[1], small[1]), flush=True)
    print("delta_apply_200mib_s %.2f the apply of that patch alone: the base hashed beside the "
          "decode, the result as it is made, through mapped views" % big[2], flush=True)
    delta_s, full_s = apply_vs_full(wine, os.environ["LUAU_WIN_BIN"], work)
    print("delta_apply_vs_full %.3f update with the delta %.2f s over the full package's %.2f s: "
          "download from nginx on 127.0.0.1, apply or unpack, move, check (goal <= 0.5)"
          % (delta_s / full_s, delta_s, full_s), flush=True)
    delta_s, full_s = apply_vs_full(wine, os.environ["LUAU_WIN_BIN"], work, "/slow/", 1)
    print("delta_apply_vs_full_at_1_mib_s %.3f the same updates from nginx at 1 MiB/s a "
          "connection: %.2f s over %.2f s (one paired run)" % (delta_s / full_s, delta_s, full_s),
          flush=True)


if __name__ == "__main__":
    main()
