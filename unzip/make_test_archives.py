#!/usr/bin/env python3
"""Archives written by other zip writers (Python's zipfile, Info-ZIP's zip), for the Windows
tests, with a manifest of what each entry must become:

    archive <TAB> name <TAB> folder|file <TAB> size <TAB> crc32 <TAB> time <TAB> readonly

where time is "unix:SECONDS" (an extended timestamp), "dos:Y-M-D-h-m-s" (local time) or "-".
"""
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile
import zlib


def main(out):
    out = os.path.abspath(out)
    os.makedirs(out, exist_ok=True)
    manifest = []

    def note(archive, name, data=None, time="-", readonly=False):
        kind = "folder" if data is None else "file"
        data = data or b""
        manifest.append("\t".join([archive, name, kind, str(len(data)),
                                   "%08x" % zlib.crc32(data), time, "1" if readonly else "0"]))

    # Python's zipfile: DOS times only, UTF-8 names flagged, Unix attributes.
    path = os.path.join(out, "python.zip")
    with zipfile.ZipFile(path, "w") as z:
        readme = b"readme line\n" * 300
        info = zipfile.ZipInfo("readme.txt", (2019, 5, 6, 7, 8, 10))
        info.external_attr = 0o100644 << 16
        z.writestr(info, readme, compress_type=zipfile.ZIP_DEFLATED)
        note("python.zip", "readme.txt", readme, "dos:2019-5-6-7-8-10")

        z.writestr("docs/", b"")
        note("python.zip", "docs")

        tool = bytes(range(256)) * 40
        info = zipfile.ZipInfo("bin/tool.dll", (2021, 1, 2, 3, 4, 6))
        info.external_attr = 0o100755 << 16
        z.writestr(info, tool, compress_type=zipfile.ZIP_STORED)
        note("python.zip", "bin/tool.dll", tool, "dos:2021-1-2-3-4-6")

        accented = "donn\u00e9es/\u00e9t\u00e9.txt"
        text = "\u00e9t\u00e9 \u4e2d\u6587\n".encode() * 50
        info = zipfile.ZipInfo(accented, (2022, 12, 31, 23, 59, 58))
        info.external_attr = 0o100644 << 16
        z.writestr(info, text, compress_type=zipfile.ZIP_DEFLATED)
        note("python.zip", accented, text, "dos:2022-12-31-23-59-58")

        info = zipfile.ZipInfo("ro.txt", (2020, 2, 29, 12, 0, 0))
        info.external_attr = 0o100444 << 16
        z.writestr(info, b"read only\n", compress_type=zipfile.ZIP_DEFLATED)
        note("python.zip", "ro.txt", b"read only\n", "dos:2020-2-29-12-0-0", readonly=True)

    # Info-ZIP's zip: "UT" blocks with the Unix times, "ux" blocks, folder entries.
    tree = tempfile.mkdtemp()
    try:
        files = {
            "a.txt": (b"alpha\n" * 1000, 1600000000),
            "sub/b.txt": (b"bravo\n" * 10, 1500000000),
            "sub/deeper/c.bin": (bytes(range(256)) * 300, 1234567890),
        }
        for name, (data, mtime) in files.items():
            full = os.path.join(tree, name)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
            os.utime(full, (mtime, mtime))
        os.makedirs(os.path.join(tree, "empty"))
        path = os.path.join(out, "infozip.zip")
        if os.path.exists(path):
            os.remove(path)
        subprocess.run(["zip", "-q", "-r", path, "."], cwd=tree, check=True)
        for name, (data, mtime) in files.items():
            note("infozip.zip", name, data, "unix:%d" % mtime)
        for folder in ("sub", "sub/deeper", "empty"):
            note("infozip.zip", folder)
    finally:
        shutil.rmtree(tree)

    with open(os.path.join(out, "manifest.txt"), "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(manifest) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
