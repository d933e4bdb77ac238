#!/usr/bin/env python3
"""Makes what the delta apply test (updater/delta_apply_test.cpp) reads, at test time, with the
publisher tool: three releases of a small installation and the deltas from the two earlier ones,
with their patches and manifests taken out of the archives as plain files.

- v1/app.dll, v1/other.dll: release 1.0.0.0; v1x/app.dll: release 1.0.0.1, whose app.dll
  differs from 1.0.0.0's in one byte; v2: release 2.0.0.0, both DLLs changed in the middle and
  app.dll with 1.0.0.1's byte.
- from-1.0.0.0/ and from-1.0.0.1/: the patches (app.dll.luau-patch, other.dll.luau-patch) and
  the manifest (manifest.txt) of each delta.

usage: make_delta_fixtures.py PUBLISHER OUT_DIR
"""
import os
import random
import shutil
import subprocess
import sys
import zipfile

PRODUCT = "Velquist-Dureza"


def release(root, name, version, files):
    """ROOT/NAME/Velquist-Dureza: a release of VERSION (its version.txt) holding FILES."""
    folder = os.path.join(root, name, PRODUCT)
    os.makedirs(folder)
    with open(os.path.join(folder, "version.txt"), "w") as out:
        out.write(version + "\n")
    for path, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(folder, path)), exist_ok=True)
        with open(os.path.join(folder, path), "wb") as out:
            out.write(data)
    return folder


def main():
    publisher, out = sys.argv[1], sys.argv[2]
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    subprocess.run([publisher, "keygen", os.path.join(out, "keys")], check=True,
                   stdout=subprocess.DEVNULL)
    rng = random.Random(23)
    app = bytearray(rng.randbytes(256 * 1024))
    other = bytearray(rng.randbytes(64 * 1024))
    v1 = release(out, "v1", "1.0.0.0", {"app.dll": app, "other.dll": other})
    app_x = bytearray(app)
    app_x[1000] ^= 0xFF
    v1x = release(out, "v1x", "1.0.0.1", {"app.dll": app_x, "other.dll": other})
    # 2.0.0.0 keeps 1.0.0.1's byte: a patch made from 1.0.0.1 takes it from its base.
    app2 = bytearray(app_x)
    app2[128 * 1024:128 * 1024 + 300] = rng.randbytes(300)
    other2 = bytearray(other)
    other2[1000:1100] = b"z" * 100
    v2 = release(out, "v2", "2.0.0.0", {"app.dll": app2, "other.dll": other2})
    subprocess.run([publisher, "package", "--key", os.path.join(out, "keys", "package.key"),
                    "--product", PRODUCT, "--version", "2.0.0.0", "--previous", v1,
                    "--previous", v1x, v2, os.path.join(out, "v2.zip")], check=True,
                   stdout=subprocess.DEVNULL)
    for base in ("1.0.0.0", "1.0.0.1"):
        target = os.path.join(out, "from-" + base)
        os.makedirs(target)
        delta = os.path.join(out, "%s-%s-to-2.0.0.0.zip" % (PRODUCT, base))
        with zipfile.ZipFile(delta) as archive:
            for name in ("app.dll", "other.dll"):
                with open(os.path.join(target, name + ".luau-patch"), "wb") as patch:
                    patch.write(archive.read(PRODUCT + "/" + name + ".luau-patch"))
            with open(os.path.join(target, "manifest.txt"), "wb") as manifest:
                manifest.write(archive.read("LuAutoUpdate.luau-manifest"))


if __name__ == "__main__":
    main()
