#!/usr/bin/env python3
"""Install benchmark: the install phase of the real LuAutoUpdate.exe (INSTALL_TYPE 2, the
package already downloaded) on a signed package of 2,000 files and 50 MiB, against the sum of
what its two big steps cost on their own under the same Wine: the extraction of the same package
(luau_extract.exe) and a bare CopyFileW + DeleteFileW loop over the same files onto the same
installation (luau_copy_loop.exe).

The install's time is read from the program's own run log: from the decision to install to the
removal of the package folder, so without the program's start and end and without the one fixed
wait (1000 ms before the client is restarted; the client does not run, so the client check does
not wait). The extraction is timed as a process, less the start of a program that does nothing;
the copy loop times itself. Each run restores the installation first. Prints "key value note"
lines; the ratio is the median over paired runs of install / (extract + copy).
Environment: LUAU_WIN_BIN, LUAU_WINE_PREFIX, LUAU_BENCH_DIR, LUAU_PUBLISHER,
LUAU_BENCH_RUNS (default 7, at least 5).
"""
import os
import random
import shutil
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from benchlib import (Payload, is_current, mark_current, run_logged, sign_package,  # noqa: E402
                      updater_marks, windows_path)

INPUT_VERSION = 3  # bump when the package below changes
FILES, FOLDERS, TOTAL = 2000, 50, 50 << 20
MOVED = FILES + 1  # and the client's version.txt
VERSION = "2.0.0.0"
PRODUCT = "Velquist-Dureza"
# The run log's marks: the phase's decision, then the steps up to the package folder's removal.
# The signature is checked before the client is looked up; the release is checked after the move.
MARKS = [("start", "INSTALL_TYPE 2: installing, silently"),
         ("verified", "package signature verified"),
         ("checked", "the client is not running"),
         ("unpacked", "unpacked "),
         ("counted", "moving "),
         ("moved", "move done: "),
         ("matched", "the installation matches the release"),
         ("removed", "package folder removed: ")]


def log(text):
    print(text, file=sys.stderr, flush=True)


def make_inputs(work, publisher):
    """The package, its key, and an installation of version 1 to install it over."""
    stamp = os.path.join(work, "version")
    paths = {name: os.path.join(work, name) for name in ("package.zip", "keys", "base")}
    if is_current(stamp, INPUT_VERSION):
        return paths
    shutil.rmtree(work, ignore_errors=True)
    source = os.path.join(work, "source", PRODUCT)
    log("bench: writing a signed package of %d files and %d MiB (once)" % (FILES, TOTAL >> 20))
    payload, rng = Payload(), random.Random(20240602)
    sizes = [rng.randint(1024, 2 * TOTAL // FILES - 1024) for _ in range(FILES)]
    sizes[-1] += TOTAL - sum(sizes)
    for index, size in enumerate(sizes):
        folder = os.path.join(source, "data", "part%02d" % (index % FOLDERS))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "file%04d.bin" % index), "wb") as f:
            f.write(payload.take(size))
    # The client's version, which the tool checks against the release's.
    with open(os.path.join(source, "version.txt"), "w") as f:
        f.write(VERSION + "\n")
    sign_package(publisher, source, paths["keys"], PRODUCT, VERSION, paths["package.zip"])
    # Version 1: the same files, which the install overwrites as an update overwrites its
    # predecessor's (the programs are added from the build at every run).
    shutil.copytree(source, os.path.join(paths["base"], PRODUCT))
    shutil.rmtree(os.path.join(work, "source"))
    mark_current(stamp, INPUT_VERSION)
    return paths


def fresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


def run(command, output):
    elapsed, code, text = run_logged(command, output)
    if code != 0:
        raise SystemExit("bench: %s failed (%d): %s" % (os.path.basename(command[-1]), code, text))
    return elapsed, text


def install_once(wine, bin_dir, paths, run_dir, output):
    """Seconds between the marks of one install, from the updater's run log."""
    programs = os.path.join(fresh(run_dir), "Programs")
    shutil.copytree(paths["base"], programs)
    # The programs of the build (not the client, which would only be restarted).
    app = os.path.join(programs, PRODUCT)
    for name in ("LuAutoUpdate.exe", "LuAutoUpdateAssist.exe", "Skorrin.dll"):
        shutil.copy(os.path.join(bin_dir, name), app)
    shutil.copytree(os.path.join(bin_dir, "LuAutoUpdate"), os.path.join(app, "LuAutoUpdate"))
    shutil.copy(os.path.join(paths["keys"], "LuAutoUpdate.trust"), app)
    temp = os.path.join(run_dir, "tmp")
    os.makedirs(os.path.join(temp, "LuAutoUpdate"))
    shutil.copy(paths["package.zip"], os.path.join(temp, "LuAutoUpdate", "LuAutoUpdate_" + VERSION))
    updater = windows_path(os.path.join(programs, PRODUCT, "LuAutoUpdate.exe"))
    # Wine takes the temporary folder from the Windows side: set for the updater alone.
    run(wine + ["cmd", "/c", "set TMP=%s&& set TEMP=%s&& %s /VERSION=%s /INSTALL_TYPE=2"
                % (windows_path(temp), windows_path(temp), updater, VERSION)], output)
    times, lines = updater_marks(os.path.join(temp, "LuAutoUpdate.log"), MARKS)
    if not any("move done: %d files copied, 0 left behind" % MOVED in line for line in lines):
        raise SystemExit("bench: the install did not move every file:\n" + "\n".join(lines))
    return {key: (times[key] - times["start"]).total_seconds() for key, _ in MARKS}


def baseline_once(wine, bin_dir, paths, run_dir, output, start_s):
    """Extraction and copy of the same files onto a restored installation."""
    programs = os.path.join(fresh(run_dir), "Programs")
    shutil.copytree(paths["base"], programs)
    extracted = fresh(os.path.join(run_dir, "extracted"))
    extract_s, _ = run(wine + [os.path.join(bin_dir, "luau_extract.exe"),
                               windows_path(paths["package.zip"]), windows_path(extracted)], output)
    _, text = run(wine + [os.path.join(bin_dir, "luau_copy_loop.exe"),
                          windows_path(os.path.join(extracted, PRODUCT)),
                          windows_path(os.path.join(programs, PRODUCT))], output)
    words = text.split()
    if words[:1] != ["copy_s"] or words[3] != str(MOVED):
        raise SystemExit("bench: the copy loop did not copy every file: " + text)
    return extract_s - start_s, float(words[1])


def main():
    bin_dir = os.environ["LUAU_WIN_BIN"]
    prefix = os.environ["LUAU_WINE_PREFIX"]
    work = os.path.join(os.environ["LUAU_BENCH_DIR"], "install")
    runs = max(5, int(os.environ.get("LUAU_BENCH_RUNS", "7")))
    paths = make_inputs(os.path.join(work, "inputs"), os.environ["LUAU_PUBLISHER"])
    run_dir = os.path.join(work, "run")
    output = os.path.join(work, "output.txt")
    wine = ["env", "WINEPREFIX=" + prefix, "WINEDEBUG=-all", "wine"]

    # What starting a program costs, taken off the extraction's time: a copy loop over nothing.
    empty = fresh(os.path.join(work, "empty"))
    starts = [run(wine + [os.path.join(bin_dir, "luau_copy_loop.exe"), windows_path(empty),
                          windows_path(empty)], output)[0] for _ in range(5)]
    start_s = statistics.median(starts)

    install_once(wine, bin_dir, paths, run_dir, output)  # warm-up
    installs, extracts, copies, ratios = [], [], [], []
    for _ in range(runs):
        installs.append(install_once(wine, bin_dir, paths, run_dir, output))
        extract_s, copy_s = baseline_once(wine, bin_dir, paths, run_dir, output, start_s)
        extracts.append(extract_s)
        copies.append(copy_s)
        ratios.append(installs[-1]["removed"] / (extract_s + copy_s))
    shutil.rmtree(run_dir, ignore_errors=True)

    def median_of(key):
        return statistics.median(i[key] for i in installs)

    print("install_vs_sum %.3f install phase / (extraction + copy loop), median of %d paired runs "
          "of %d files, %d MiB (goal at most 0.8)" % (statistics.median(ratios), runs, FILES,
                                                      TOTAL >> 20))
    print("install_phase_s %.3f median, without the 1000 ms restart wait (min %.3f, max %.3f)"
          % (median_of("removed"), min(i["removed"] for i in installs),
             max(i["removed"] for i in installs)))
    print("install_extract_s %.3f median of luau_extract, less %.3f s of program start"
          % (statistics.median(extracts), start_s))
    print("install_copy_loop_s %.3f median of the CopyFileW + DeleteFileW loop"
          % statistics.median(copies))
    previous = "start"
    for key, _ in MARKS[1:]:
        print("install_step_%s_s %.3f median, from %s"
              % (key, statistics.median(i[key] - i[previous] for i in installs), previous))
        previous = key
    sys.stdout.flush()


if __name__ == "__main__":
    main()
