"""Helpers the benchmark scripts share (imported from each folder's bench/)."""
import os


def windows_path(path):
    """The Windows name of a Unix path, on Wine's Z: drive."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def is_current(stamp, version):
    """True when the inputs made once carry this version's stamp."""
    return os.path.exists(stamp) and open(stamp).read() == str(version)


def mark_current(stamp, version):
    with open(stamp, "w") as f:
        f.write(str(version))
