#!/usr/bin/env python3
"""Signature check after a download: the real LuAutoUpdate.exe downloads a signed package of
256 MiB (one large file) from nginx on 127.0.0.1 and installs it at once (DOWNLOAD_TYPE 2,
INSTALL_TYPE 2), so its check runs over the SHA-256 that Pandrel took while the bytes arrived;
against the same install of the same package found already downloaded (INSTALL_TYPE 2 alone),
whose check reads the whole package again.

Both are read from the program's own run log: the check is from "the client is not running" to
"package signature verified" (the rename and the archive's opening included), the install phase
from the decision to install to the removal of the package folder. Prints "key value note"
lines; medians of LUAU_BENCH_RUNS runs (default 5, at least 3).
Environment: LUAU_WIN_BIN, LUAU_WINE_PREFIX, LUAU_BENCH_DIR, LUAU_PUBLISHER.
"""
import os
import shutil
import statistics
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "testing"))
from benchlib import (is_current, mark_current, run_logged, sign_package,  # noqa: E402
                      updater_marks, windows_path)
from package_server import PackageServer  # noqa: E402

INPUT_VERSION = 1  # bump when the package below changes
SIZE = 256 << 20
VERSION = "2.0.0.0"
PRODUCT = "Velquist-Dureza"
MARKS = [("start", "INSTALL_TYPE 2: installing, silently"),
         ("checked", "the client is not running"),
         ("verified", "package signature verified"),
         ("removed", "package folder removed: ")]


def log(text):
    print(text, file=sys.stderr, flush=True)


def make_inputs(work, publisher):
    stamp = os.path.join(work, "version")
    paths = {name: os.path.join(work, name) for name in ("package.zip", "keys", "base")}
    if is_current(stamp, INPUT_VERSION):
        return paths
    shutil.rmtree(work, ignore_errors=True)
    source = os.path.join(work, "source", PRODUCT)
    os.makedirs(os.path.join(source, "data"))
    log("bench: writing a signed package of 256 MiB (once)")
    with open(os.path.join(source, "data", "large.bin"), "wb") as f:
        for _ in range(SIZE >> 20):
            f.write(os.urandom(1 << 20))
    with open(os.path.join(source, "version.txt"), "w") as f:
        f.write(VERSION + "\n")
    sign_package(publisher, source, paths["keys"], PRODUCT, VERSION, paths["package.zip"])
    # Version 1 without the large file: the install adds it.
    os.makedirs(os.path.join(paths["base"], PRODUCT))
    with open(os.path.join(paths["base"], PRODUCT, "version.txt"), "w") as f:
        f.write("1.0.0.0\n")
    shutil.rmtree(os.path.join(work, "source"))
    mark_current(stamp, INPUT_VERSION)
    return paths


def install_once(wine, bin_dir, paths, run_dir, output, url, report):
    """Seconds between the marks of one run; downloaded first when `url` is given."""
    shutil.rmtree(run_dir, ignore_errors=True)
    programs = os.path.join(run_dir, "Programs")
    shutil.copytree(paths["base"], programs)
    app = os.path.join(programs, PRODUCT)
    for name in ("LuAutoUpdate.exe", "LuAutoUpdateAssist.exe", "Skorrin.dll", "Pandrel.dll"):
        shutil.copy(os.path.join(bin_dir, name), app)
    shutil.copytree(os.path.join(bin_dir, "LuAutoUpdate"), os.path.join(app, "LuAutoUpdate"))
    shutil.copy(os.path.join(paths["keys"], "LuAutoUpdate.trust"), app)
    temp = os.path.join(run_dir, "tmp")
    os.makedirs(os.path.join(temp, "LuAutoUpdate"))
    job = "/VERSION=%s /INSTALL_TYPE=2" % VERSION
    if url:
        job += (" /DOWNLOAD_TYPE=2 /DOWNLOAD_MODE=0 /UPGRADE_URL=%s /UPGRADE_COMPLETE_URL=%s"
                % (url, report))
    else:
        shutil.copy(paths["package.zip"],
                    os.path.join(temp, "LuAutoUpdate", "LuAutoUpdate_" + VERSION))
    updater = windows_path(os.path.join(app, "LuAutoUpdate.exe"))
    _, code, text = run_logged(
        wine + ["cmd", "/c", "set TMP=%s&& set TEMP=%s&& %s %s"
                % (windows_path(temp), windows_path(temp), updater, job)], output)
    if code != 0:
        raise SystemExit("bench: the updater failed (%d): %s" % (code, text))
    times, lines = updater_marks(os.path.join(temp, "LuAutoUpdate.log"), MARKS)
    hashed = any("signed part was hashed as it was written" in line for line in lines)
    if bool(url) != hashed:
        raise SystemExit("bench: the check %s the digest taken while downloading:\n%s"
                         % ("did not use" if url else "used", "\n".join(lines)))
    return ((times["verified"] - times["checked"]).total_seconds(),
            (times["removed"] - times["start"]).total_seconds())


def main():
    bin_dir = os.environ["LUAU_WIN_BIN"]
    prefix = os.environ["LUAU_WINE_PREFIX"]
    work = os.path.join(os.environ["LUAU_BENCH_DIR"], "verify")
    runs = max(3, int(os.environ.get("LUAU_BENCH_RUNS", "5")))
    paths = make_inputs(os.path.join(work, "inputs"), os.environ["LUAU_PUBLISHER"])
    root = os.path.join(work, "root")
    os.makedirs(root, exist_ok=True)
    served = os.path.join(root, "package.zip")
    if not os.path.exists(served) or os.path.getsize(served) != os.path.getsize(paths["package.zip"]):
        shutil.copy(paths["package.zip"], served)
    run_dir = os.path.join(work, "run")
    output = os.path.join(work, "output.txt")
    wine = ["env", "WINEPREFIX=" + prefix, "WINEDEBUG=-all", "wine"]
    fresh, found = [], []
    with PackageServer(os.path.join(work, "nginx"), root) as server:
        url, report = server.url("/package.zip"), server.url("/report/done")
        for turn in range(runs):
            log("bench: verify after download, run %d of %d" % (turn + 1, runs))
            fresh.append(install_once(wine, bin_dir, paths, run_dir, output, url, report))
            found.append(install_once(wine, bin_dir, paths, run_dir, output, None, None))
    shutil.rmtree(run_dir, ignore_errors=True)
    verify = statistics.median(v for v, _ in fresh)
    share = statistics.median(v / i for v, i in fresh)
    print("verify_after_download_s %.3f signature check of a freshly downloaded 256 MiB package,"
          " median of %d (max %.3f)" % (verify, runs, max(v for v, _ in fresh)))
    print("verify_after_download_share %.3f of the install phase, median of %d (goal at most"
          " 0.05)" % (share, runs))
    print("verify_read_again_s %.3f the same check of the package found downloaded, read whole"
          " again, median of %d" % (statistics.median(v for v, _ in found), runs))


if __name__ == "__main__":
    main()
