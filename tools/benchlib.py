"""Helpers the benchmark scripts share (imported from each folder's bench/)."""
import datetime
import os
import random
import subprocess
import time


def windows_path(path):
    """The Windows name of a Unix path, on Wine's Z: drive."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_logged(command, output):
    """Runs the command with its output in the file `output`, not a pipe (a Wine service that
    the program starts could hold a pipe open). Returns (seconds, exit code, output text)."""
    with open(output, "w+b") as out:
        start = time.perf_counter()
        result = subprocess.run(command, stdout=out, stderr=subprocess.STDOUT)
        elapsed = time.perf_counter() - start
        out.seek(0)
        text = out.read().decode(errors="replace")
    return elapsed, result.returncode, text


def is_current(stamp, version):
    """True when the inputs made once carry this version's stamp."""
    return os.path.exists(stamp) and open(stamp).read() == str(version)


def mark_current(stamp, version):
    with open(stamp, "w") as f:
        f.write(str(version))


# Update packages carry Windows programs and libraries: the payload is Wine's own 32-bit PE
# files (the wine32 package), read in name order and repeated as needed. Text stands in where
# they are missing.
PE_FOLDER = "/usr/lib/i386-linux-gnu/wine/i386-windows"


def payload_chunks():
    """Yields the payload in pieces, endlessly."""
    names = sorted(n for n in os.listdir(PE_FOLDER) if n.endswith((".dll", ".exe"))) \
        if os.path.isdir(PE_FOLDER) else []
    if names:
        while True:
            for name in names:
                with open(os.path.join(PE_FOLDER, name), "rb") as f:
                    yield f.read()
    rng = random.Random(20240601)
    vocabulary = ["".join(rng.choices("abcdefghijklmnopqrstuvwxyz", k=rng.randint(2, 10)))
                  for _ in range(5000)]
    while True:
        yield (" ".join(rng.choices(vocabulary, k=100000)) + "\n").encode()


class Payload:
    def __init__(self):
        self.chunks = payload_chunks()
        self.pending = b""
        self.offset = 0

    def take(self, size):
        while len(self.pending) - self.offset < size:
            self.pending = self.pending[self.offset:] + next(self.chunks)
            self.offset = 0
        piece = self.pending[self.offset:self.offset + size]
        self.offset += size
        return piece


def sign_package(publisher, source, keys, product, version, out):
    """A publisher key in `keys` and the package of the folder `source` signed with it."""
    subprocess.run([publisher, "keygen", keys], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([publisher, "package", "--key", os.path.join(keys, "package.key"),
                    "--product", product, "--version", version, source, out],
                   check=True, stdout=subprocess.DEVNULL)


def updater_marks(log_path, marks, limit_s=300):
    """Waits for the updater's run log to end ("updater: end"); the time of the first line of
    each (key, text) mark, as datetimes by key, and the log's lines."""
    deadline = time.time() + limit_s
    lines = []
    while time.time() < deadline:
        lines = open(log_path, encoding="utf-8").read().splitlines() \
            if os.path.exists(log_path) else []
        if any("updater: end" in line for line in lines):
            break
        time.sleep(0.05)
    times = {}
    for key, mark in marks:
        found = [line for line in lines if "updater: " + mark in line]
        if not found:
            raise SystemExit("bench: the run did not log %r:\n%s" % (mark, "\n".join(lines)))
        times[key] = datetime.datetime.strptime(found[0][:23], "%Y-%m-%d %H:%M:%S.%f")
    return times, lines
