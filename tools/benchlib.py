"""Helpers the benchmark scripts share (imported from each folder's bench/)."""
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
