#!/usr/bin/env python3
"""Makes what the proof tests (updater/proof_*_test.cpp) read, at test time, beside the signed
packages of make_signed_packages.py and with their key A:

- install-big/Velquist-Dureza and packages/big.zip: version 2.0.0.0 of a sample installation
  with 300 small files in data/ (data/file000.bin ...) and one large incompressible one, signed by the publisher tool, so that a
  download over the server's slow path and the unpack and the move each take long enough to
  be interrupted at many moments.
- slip/NN.zip and slip/names.txt: for every entry name of the zip-slip table, the good package's
  files plus one entry of that name, signed by the test-only signer below (the publisher tool
  refuses such names, so it cannot be what stops them). names.txt has one line per package:
  NN <tab> the name as Python's repr.
- delta-v1/Velquist-Dureza, delta-v2/Velquist-Dureza and delta/: release-v1 and release-v2 of
  the signed packages, each with 48 MiB of data that do not compress (data/levels.pak; 1 MiB in
  its middle changed in version 2), and version 2's package with the delta from version 1
  (delta/Velquist-Dureza-2.0.0.0.zip, its feed, delta/Velquist-Dureza-1.0.0.0-to-2.0.0.0.zip),
  so that applying the delta takes long enough to be interrupted.

usage: make_proof_packages.py PUBLISHER SIGNED_PACKAGES_DIR OUT_DIR
"""
import hashlib
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

PRODUCT = "Velquist-Dureza"
VERSION = "2.0.0.0"
TOP = PRODUCT + "/"
SMALL_FILES = 300

# Entry names that try to leave the package folder, or to name something else than one plain
# file in it. Each lands in a package of its own, after the package's plain files.
SLIP_NAMES = [
    "C:\\luau-slip\\evil.txt",            # drive letter, backslashes
    "C:/luau-slip/evil.txt",              # drive letter, slashes
    "C:evil.txt",                         # drive-relative
    "Z:..\\..\\evil.txt",                 # drive-relative climbing
    "\\\\127.0.0.1\\share\\evil.txt",     # UNC
    "//127.0.0.1/share/evil.txt",         # UNC with slashes
    "\\\\?\\C:\\luau-slip\\evil.txt",     # Win32 file namespace
    "\\\\.\\C:\\luau-slip\\evil.txt",     # device namespace
    "\\??\\C:\\luau-slip\\evil.txt",      # NT object namespace
    "..\\evil.txt",
    "../evil.txt",
    TOP + "../../evil.txt",
    TOP + "..\\..\\..\\evil.txt",
    TOP + "a/..\\../..//..\\evil.txt",    # mixed separators
    TOP + "..",
    "..",
    TOP + "CON",
    TOP + "nul.txt",
    TOP + "data/COM1",
    TOP + "LPT9.log",
    TOP + "aux /evil.txt",
    TOP + "CONIN$",
    TOP + "engine.dll:evil",              # alternate data stream
    TOP + "engine.dll::$DATA",
    TOP + "version.txt.",                 # trailing dot: the system drops it
    TOP + "version.txt ",                 # trailing blank
    TOP + "data./evil.txt",
    TOP + "data /evil.txt",
    TOP + "ENGINE.DLL",                   # differs from engine.dll only in case
    TOP + "Engine.dll",
    TOP + "caf\u00e9.txt",                # NFC ...
    TOP + "cafe\u0301.txt",               # ... and NFD of the same name
    TOP + "evil<>|?*.txt",
    TOP + "evil\t.txt",
]


def run(*command, stdin=None):
    result = subprocess.run(command, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise SystemExit("%s failed (%d): %s" % (command[0], result.returncode,
                                                 result.stderr.decode(errors="replace")))
    return result.stdout


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def key_id_of(trust_file):
    with open(trust_file) as f:
        for line in f:
            words = line.split()
            if len(words) == 3 and words[0] == "key":
                return words[1]
    raise SystemExit("no key in " + trust_file)


def der_to_raw(der):
    """r and s of a DER ECDSA signature, 32 bytes each."""
    assert der[0] == 0x30
    at = 2 if der[1] < 0x80 else 3
    values = []
    for _ in range(2):
        assert der[at] == 0x02
        length = der[at + 1]
        values.append(int.from_bytes(der[at + 2:at + 2 + length], "big"))
        at += 2 + length
    return b"".join(v.to_bytes(32, "big") for v in values)


def sign_zip(path, key_file, key_id, product=PRODUCT, version=VERSION):
    """Appends the signature block to a zip without comment (package/signature_block.h)."""
    data = bytearray(open(path, "rb").read())
    assert data[-22:-18] == b"PK\x05\x06" and data[-2:] == b"\0\0", "a zip without comment"
    prefix = b"LUAUSIG\x01"
    for field in (product, version, key_id):
        prefix += bytes([len(field)]) + field.encode()
    size = len(prefix) + 64 + 2
    data[-2:] = struct.pack("<H", size)
    message = prefix + hashlib.sha256(bytes(data)).digest()
    for _ in range(64):
        der = run("openssl", "dgst", "-sha256", "-sign", key_file, stdin=message)
        block = prefix + der_to_raw(der) + struct.pack("<H", size)
        if b"PK\x05\x06" not in block and b"PK\x06\x07" not in block:
            break
    with open(path, "wb") as f:
        f.write(bytes(data) + block)


def good_files(install):
    files = []
    for root, _, names in os.walk(install):
        for name in sorted(names):
            full = os.path.join(root, name)
            files.append((os.path.relpath(full, os.path.dirname(install)), full))
    return sorted(files)


def main(publisher, signed, out):
    shutil.rmtree(out, ignore_errors=True)
    key_file = os.path.join(signed, "keys-a", "package.key")
    key_id = key_id_of(os.path.join(signed, "keys-a", "LuAutoUpdate.trust"))
    install = os.path.join(signed, "install", PRODUCT)

    # The big installation: the good package's files, 300 small files in a folder the
    # installation has, and 3 MiB that do not compress.
    big = os.path.join(out, "install-big", PRODUCT)
    shutil.copytree(install, big)
    shutil.rmtree(os.path.join(big, "plugins"))
    for index in range(SMALL_FILES):
        write(os.path.join(big, "data", "file%03d.bin" % index), bytes([index % 256]) * 2000)
    write(os.path.join(big, "data", "big.bin"), random.Random(7).randbytes(3 << 20))
    packages = os.path.join(out, "packages")
    os.makedirs(packages)
    run(publisher, "package", "--key", key_file, "--product", PRODUCT, "--version", VERSION,
        big, os.path.join(packages, "big.zip"))

    rng = random.Random(29)
    levels = bytearray(rng.randbytes(48 << 20))
    trees = []
    for number, changed in ((1, False), (2, True)):
        tree = os.path.join(out, "delta-v%d" % number, PRODUCT)
        shutil.copytree(os.path.join(signed, "release-v%d" % number, PRODUCT), tree)
        if changed:
            levels[24 << 20:25 << 20] = rng.randbytes(1 << 20)
        write(os.path.join(tree, "data", "levels.pak"), bytes(levels))
        trees.append(tree)
    os.makedirs(os.path.join(out, "delta"))
    run(publisher, "package", "--key", key_file, "--product", PRODUCT, "--version", VERSION,
        "--previous", trees[0], trees[1],
        os.path.join(out, "delta", PRODUCT + "-" + VERSION + ".zip"))

    slip = os.path.join(out, "slip")
    os.makedirs(slip)
    with open(os.path.join(slip, "names.txt"), "w", encoding="utf-8") as listing:
        for number, name in enumerate(SLIP_NAMES):
            path = os.path.join(slip, "%02d.zip" % number)
            with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
                for arcname, full in good_files(install):
                    z.write(full, arcname)
                info = zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0))
                info.create_system = 0  # MS-DOS attributes: a plain file
                z.writestr(info, ("EVIL-%02d\n" % number).encode())
            sign_zip(path, key_file, key_id)
            listing.write("%02d\t%r\n" % (number, name))


if __name__ == "__main__":
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
