#!/usr/bin/env python3
"""Makes what the package authentication and install tests read, as a publisher would, at test
time: keys and trust files (the native publisher tool), signed packages and tampered copies of
them, and the test setup program signed by two self-made signers (openssl, osslsigncode).

The packages hold version 2.0.0.0 of a sample installation with the real sample client
(CLIENT_EXE), so that an install test can start what it installed. SETUP_EXE is the setup
program built with the version record of 2.0.0.0; its builds with other records lie beside it
(testing/CMakeLists.txt), and so does the DLL a test plants beside a setup program.

usage: make_signed_packages.py PUBLISHER SETUP_EXE CLIENT_EXE OUT_DIR
"""
import hashlib
import os
import random
import shutil
import struct
import subprocess
import sys
import zipfile

PRODUCT = "Velquist-Dureza"
VERSION = "2.0.0.0"


def run(*command):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        raise SystemExit("%s failed (%d): %s" % (command[0], result.returncode, result.stdout))


def flip(path, offset):
    with open(path, "r+b") as f:
        f.seek(offset)
        byte = f.read(1)
        f.seek(offset)
        f.write(bytes([byte[0] ^ 0x20]))


def tampered(source, name, change):
    path = os.path.join(os.path.dirname(source), name)
    shutil.copyfile(source, path)
    change(path)


def first_entry_data(data):
    """Offset of the middle of the first entry that has data."""
    at = 0
    while data[at:at + 4] == b"PK\x03\x04":
        size, = struct.unpack_from("<I", data, at + 18)
        name, extra = struct.unpack_from("<HH", data, at + 26)
        start = at + 30 + name + extra
        if size > 0:
            return start + size // 2
        at = start + size
    raise SystemExit("no entry with data")


def central_directory(data, block_size):
    end = len(data) - block_size - 22
    assert data[end:end + 4] == b"PK\x05\x06"
    return struct.unpack_from("<I", data, end + 16)[0]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def resign(path, key_file, model):
    """Signs the archive at PATH, whose comment is as long as the block of the signed package
    MODEL, with KEY_FILE and MODEL's block fields (package/signature_block.h): for a package whose
    entries a test changed on purpose."""
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
    signed_model = open(model, "rb").read()
    size, = struct.unpack_from("<H", signed_model, len(signed_model) - 2)
    head = signed_model[len(signed_model) - size:len(signed_model) - 66]
    data = open(path, "rb").read()
    with open(key_file, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), None)
    signed = data[:len(data) - size]
    while True:
        message = head + hashlib.sha256(signed).digest()
        r, s = decode_dss_signature(key.sign(message, ec.ECDSA(hashes.SHA256())))
        block = head + r.to_bytes(32, "big") + s.to_bytes(32, "big") + struct.pack("<H", size)
        if b"PK\x05\x06" not in block and b"PK\x06\x07" not in block:
            break
    with open(path, "wb") as f:
        f.write(signed + block)


def deltas(packages, key):
    """The delta fixtures beside the deltas release.zip gave: one with a byte flipped, one whose
    core.dll patch was made from 1.0.0.1 while its manifest names 1.0.0.0's core.dll as the base
    (signed again), and deltas.txt: NAME SIZE SHA256 for each delta a test offers."""
    good = os.path.join(packages, "%s-1.0.0.0-to-%s.zip" % (PRODUCT, VERSION))
    other = os.path.join(packages, "%s-1.0.0.1-to-%s.zip" % (PRODUCT, VERSION))
    data = open(good, "rb").read()
    tampered(good, "delta-byte.zip", lambda p: flip(p, first_entry_data(data)))
    size, = struct.unpack_from("<H", data, len(data) - 2)
    patch = PRODUCT + "/core.dll.luau-patch"
    wrong = os.path.join(packages, "delta-wrong-base.zip")
    with zipfile.ZipFile(good) as source, zipfile.ZipFile(other) as donor, \
            zipfile.ZipFile(wrong, "w") as target:
        if patch not in source.namelist():
            raise SystemExit("the delta carries core.dll whole, not as a patch")
        for info in source.infolist():
            target.writestr(info, donor.read(patch) if info.filename == patch else
                            source.read(info))
        target.comment = b"\0" * size
    resign(wrong, key, good)
    with open(os.path.join(packages, "deltas.txt"), "w") as f:
        for path in (good, other, os.path.join(packages, "delta-byte.zip"), wrong):
            body = open(path, "rb").read()
            f.write("%s %d %s\n" % (os.path.basename(path), len(body),
                                     hashlib.sha256(body).hexdigest()))


def main(publisher, setup_exe, client_exe, out):
    if not publisher or not os.access(publisher, os.X_OK):
        raise SystemExit("the native publisher tool is missing (%r): build with ./run" % publisher)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    tool = lambda *args: run(publisher, *args)

    tool("keygen", os.path.join(out, "keys-a"))
    tool("keygen", os.path.join(out, "keys-b"))
    key_a = os.path.join(out, "keys-a", "package.key")
    key_b = os.path.join(out, "keys-b", "package.key")

    install = os.path.join(out, "install", PRODUCT)
    os.makedirs(install)
    shutil.copyfile(client_exe, os.path.join(install, PRODUCT + ".exe"))
    write(os.path.join(install, "LuAutoUpdate", "skin.xml"),
          ("<skin>" + "text " * 500 + "</skin>\n").encode())
    write(os.path.join(install, "version.txt"), (VERSION + "\n").encode())
    write(os.path.join(install, "engine.dll"), b"MZ engine " + VERSION.encode() * 100)
    write(os.path.join(install, "data", "levels", "one.dat"), bytes(range(256)) * 16)
    write(os.path.join(install, "data", "readme.txt"), b"data of " + VERSION.encode())
    # A folder the installation does not have: not installed, removed with the package folder.
    write(os.path.join(install, "plugins", "extra.dll"), b"MZ plugin")

    # Many files, for tests that act on the package folder while the updater works in it.
    many = os.path.join(out, "install-many", PRODUCT)
    write(os.path.join(many, "version.txt"), (VERSION + "\n").encode())
    for folder in range(8):
        for index in range(50):
            write(os.path.join(many, "data", "part%d" % folder, "file%03d.bin" % index),
                  bytes([folder, index]) * 2048)

    packages = os.path.join(out, "packages")
    os.makedirs(packages)

    def package(name, key=key_a, product=PRODUCT, version=VERSION):
        # The tool packages an installation folder named like the product, whose client is the
        # version released: another product or version is laid out as its own copy.
        folder = install
        if (product, version) != (PRODUCT, VERSION):
            folder = os.path.join(out, "install-%s-%s" % (product, version), product)
            shutil.copytree(install, folder)
            write(os.path.join(folder, "version.txt"), (version + "\n").encode())
        path = os.path.join(packages, name)
        tool("package", "--key", key, "--product", product, "--version", version, folder, path)
        return path

    good = package("good.zip")
    tool("package", "--key", key_a, "--product", PRODUCT, "--version", VERSION, many,
         os.path.join(packages, "many.zip"))
    package("other-version.zip", version="2.0.0.1")
    package("other-product.zip", product="Velquist-Other")
    package("unknown-key.zip", key=key_b)
    with zipfile.ZipFile(os.path.join(packages, "unsigned.zip"), "w") as z:
        for root, _, names in os.walk(install):
            for name in names:
                full = os.path.join(root, name)
                z.write(full, os.path.relpath(full, os.path.dirname(install)))

    # Release shapes over version 1 (release-v1): version 2 adds a folder two levels deep, drops
    # a file, and drops every file of a folder; its manifest lists the removals (--previous).
    v1 = os.path.join(out, "release-v1", PRODUCT)
    os.makedirs(v1)
    shutil.copyfile(client_exe, os.path.join(v1, PRODUCT + ".exe"))
    write(os.path.join(v1, "version.txt"), b"1.0.0.0\n")
    write(os.path.join(v1, "engine.dll"), b"MZ engine 1.0.0.0")
    write(os.path.join(v1, "old.dll"), b"MZ old plugin of 1.0.0.0")
    write(os.path.join(v1, "legacy", "one.dll"), b"MZ legacy one")
    write(os.path.join(v1, "legacy", "deep", "two.dll"), b"MZ legacy two")
    # core.dll changes in the middle: the delta from version 1 carries it as a patch. 1.0.0.1
    # differs from 1.0.0.0 in one byte of it, which version 2 keeps: a patch made from 1.0.0.1
    # takes that byte from its base.
    rng = random.Random(23)
    core = bytearray(rng.randbytes(96 * 1024))
    write(os.path.join(v1, "core.dll"), bytes(core))
    core_other = bytearray(core)
    core_other[10000] ^= 0xFF
    core2 = bytearray(core_other)
    core2[48 * 1024:48 * 1024 + 200] = rng.randbytes(200)
    v1_other = os.path.join(out, "release-v1.0.0.1", PRODUCT)
    shutil.copytree(v1, v1_other)
    write(os.path.join(v1_other, "version.txt"), b"1.0.0.1\n")
    write(os.path.join(v1_other, "core.dll"), bytes(core_other))
    v2 = os.path.join(out, "release-v2", PRODUCT)
    shutil.copytree(install, v2)
    write(os.path.join(v2, "addons", "lang", "zh.txt"), "中文".encode())
    write(os.path.join(v2, "core.dll"), bytes(core2))
    tool("package", "--key", key_a, "--product", PRODUCT, "--version", VERSION, "--previous", v1,
         "--previous", v1_other, v2, os.path.join(packages, "release.zip"))
    deltas(packages, key_a)

    data = open(good, "rb").read()
    block_size, = struct.unpack_from("<H", data, len(data) - 2)
    tampered(good, "data-byte.zip", lambda p: flip(p, first_entry_data(data)))
    tampered(good, "central-byte.zip", lambda p: flip(p, central_directory(data, block_size) + 46))
    tampered(good, "comment-byte.zip", lambda p: flip(p, len(data) - 2 - 10))

    def add_entry(path):
        with zipfile.ZipFile(path, "a") as z:
            z.writestr(PRODUCT + "/evil.dll", b"MZ not from the publisher")
    tampered(good, "entry-added.zip", add_entry)
    if open(os.path.join(packages, "entry-added.zip"), "rb").read()[-block_size:] != \
            data[-block_size:]:
        raise SystemExit("the added entry lost the signature block")

    # Setup programs: signed by a trusted signer, by another one, unsigned, and tampered; and
    # signed by the trusted one with other version records: of version 1.0.0.0, of another
    # product, with only the product version or only the file version 2.0.0.0, and with none.
    setup = os.path.join(out, "setup")
    os.makedirs(setup)
    thumbprints = {}
    signers = {}
    for signer in ("a", "b"):
        key, cert = (os.path.join(setup, "signer-%s.%s" % (signer, ext)) for ext in ("key", "pem"))
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
            "-subj", "/CN=Velquist Test Signer %s" % signer.upper(), "-days", "30")
        der = subprocess.run(["openssl", "x509", "-in", cert, "-outform", "der"],
                             stdout=subprocess.PIPE, check=True).stdout
        thumbprints[signer] = hashlib.sha256(der).hexdigest()
        signers[signer] = (key, cert)

    def sign(program, name, signer="a"):
        key, cert = signers[signer]
        run("osslsigncode", "sign", "-certs", cert, "-key", key, "-n", "Test setup",
            "-in", program, "-out", os.path.join(setup, name))

    sign(setup_exe, "signed.exe")
    sign(setup_exe, "other-signer.exe", "b")
    builds = os.path.dirname(setup_exe)
    for build, name in (("old", "old-version.exe"), ("other_product", "other-product.exe"),
                        ("product_version", "product-version.exe"),
                        ("file_version", "file-version.exe"), ("bare", "no-version.exe")):
        sign(os.path.join(builds, "luau_test_setup_%s.exe" % build), name)
    shutil.copyfile(setup_exe, os.path.join(setup, "unsigned.exe"))
    signed = os.path.join(setup, "signed.exe")
    tampered(signed, "tampered.exe", lambda p: flip(p, os.path.getsize(signed) // 3))
    shutil.copyfile(os.path.join(builds, "luau_planted_dll.dll"),
                    os.path.join(setup, "SetupHelper.dll"))

    # Trust files as folders beside an updater: good, malformed, empty, and none at all.
    trust = os.path.join(out, "trust")
    with open(os.path.join(out, "keys-a", "LuAutoUpdate.trust")) as f:
        good_trust = f.read() + "signer %s\n" % thumbprints["a"]
    for name, text in (("good", good_trust), ("malformed", good_trust + "key broken\n"),
                       ("empty", "")):
        os.makedirs(os.path.join(trust, name))
        with open(os.path.join(trust, name, "LuAutoUpdate.trust"), "w") as f:
            f.write(text)
    os.makedirs(os.path.join(trust, "missing"))
    with open(os.path.join(out, "thumbprints.txt"), "w") as f:
        f.write("a %s\nb %s\n" % (thumbprints["a"], thumbprints["b"]))


if __name__ == "__main__":
    if len(sys.argv) != 5:
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
