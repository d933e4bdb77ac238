#!/usr/bin/env python3
"""The ./run script itself: its commands and help, set-up steps that fail saying which and why
(Wine, apt-get and its lock, stood in for by programs of the test's own on PATH, or the real
apt-get on a lock of the test's own), ./run dist refusing a build that lacks a program, a trust
file the updater would not believe and a version the client cannot order, laying nothing out,
and the README's steps of a release (./run dist --version V, then the package of V).

usage: run_script_test.py ROOT WIN_BIN PUBLISHER
"""
import fcntl
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import threading

ROOT, WIN_BIN, PUBLISHER = sys.argv[1:4]
RUN = os.path.join(ROOT, "run")
PROGRAMS = ("LuAutoUpdate.exe", "LuAutoUpdateAssist.exe", "Velquist-Dureza.exe", "Skorrin.dll",
            "Pandrel.dll")
LIMIT_S = 120

failures = []


def check(condition, what, result=None):
    if condition:
        return
    if result is not None:
        what += "\n  exit %s\n  stdout: %r\n  stderr: %r" % (result.returncode, result.stdout,
                                                            result.stderr)
    failures.append(what)
    print("FAIL: " + what, file=sys.stderr)


def run(args, env=None):
    return subprocess.run(args, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          env=dict(os.environ, **(env or {})), timeout=LIMIT_S)


def sourced(script, env=None):
    """Runs `script` in bash after sourcing ./run, which then only defines its functions."""
    return run(["bash", "-c", '. "$0" && ' + script, RUN], env)


def stub(folder, name, script):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + script + "\n")
    os.chmod(path, 0o755)


def test_commands():
    for args in (["--help"], ["-h"], ["help"]):
        result = run([RUN] + args)
        check(result.returncode == 0 and "./run dist DIR" in result.stdout and
              "./run --help" in result.stdout and not result.stderr,
              "./run %s prints the commands and exits 0" % args[0], result)
    result = run([RUN])
    check(result.returncode == 2 and "./run test" in result.stderr,
          "./run without a command prints the commands and exits 2", result)
    for command in ("frobnicate", "--frobnicate"):
        result = run([RUN, command])
        check(result.returncode == 2 and result.stderr ==
              "./run: unknown command %s (./run --help lists the commands)\n" % command,
              "./run %s says the command is unknown and exits 2" % command, result)


def test_failing_steps(work):
    stubs = os.path.join(work, "stubs")
    os.makedirs(stubs)
    # Wine's programs as the test wants them to go: ok, or failing with what they print.
    stub(stubs, "wineboot", 'echo "wine: chatter of a good start" >&2\n'
         '[ -z "$FAIL_WINEBOOT" ] || { echo "$FAIL_WINEBOOT" >&2; exit 1; }\n'
         'mkdir -p "$WINEPREFIX"')
    stub(stubs, "wine", '[ -z "$FAIL_REG" ] || { echo "$FAIL_REG"; exit 1; }')
    stub(stubs, "wineserver", "exit 0")
    stub(stubs, "apt-get", '[ "$1" != source ] || { echo "$FAIL_SOURCE" >&2; exit 100; }')
    stub(stubs, "tee", "cat >/dev/null")
    path = {"PATH": stubs + os.pathsep + os.environ["PATH"]}

    cases = (
        ("wineboot", "make_prefix test", {"FAIL_WINEBOOT": "wine: could not load kernel32.dll"},
         "./run: wineboot of the new prefix ", "could not load kernel32.dll"),
        ("reg add", "make_prefix x11", {"FAIL_REG": "reg: Unable to find the registry key"},
         "./run: wine reg add of its graphics driver (x11) failed (exit 1):",
         "    reg: Unable to find the registry key"),
        ("apt-get source", "ensure_minizip_source",
         {"FAIL_SOURCE": "E: Unable to find a source package for zlib"},
         "./run: apt-get source zlib failed (exit 100):",
         "    E: Unable to find a source package for zlib"),
    )
    for number, (name, call, env, says, output) in enumerate(cases):
        build = os.path.join(work, "build-%d" % number)
        result = sourced(call, dict(path, LUAU_BUILD_DIR=build, **env))
        check(result.returncode == 1 and says in result.stderr and output in result.stderr,
              "a failing %s says which step failed and what it printed" % name, result)
        check(not glob.glob(os.path.join(build, "wine", "*", ".luau-ready")),
              "a failing %s leaves no prefix marked ready" % name)

    # The same steps working: quiet, the prefix marked ready.
    build = os.path.join(work, "build-good")
    result = sourced("make_prefix test", dict(path, LUAU_BUILD_DIR=build))
    check(result.returncode == 0 and "chatter" not in result.stdout + result.stderr and
          os.path.exists(os.path.join(build, "wine", "test", ".luau-ready")),
          "working set-up steps are quiet and the prefix is marked ready", result)


def test_package_manager_lock(work):
    """The real apt-get on a dpkg lock of the test's own (its own status file and archives; it
    can run no dpkg): ./run waits while another holds the lock, saying so, and goes on once it
    is free; a lock held past the wait ends it saying why."""
    if os.geteuid() != 0:
        print("skipped: the package manager's lock (apt-get needs root)")
        return
    admin = os.path.join(work, "dpkg")
    os.makedirs(os.path.join(admin, "archives", "partial"))
    shutil.copy("/var/lib/dpkg/status", admin)
    config = os.path.join(admin, "apt.conf")
    with open(config, "w") as f:
        f.write('Dir::State::status "%s/status";\nDir::Cache::Archives "%s/archives/";\n'
                'Dir::Bin::dpkg "/bin/false";\n' % (admin, admin))
    env = {"APT_CONFIG": config}
    install = "apt_get install -y --no-install-recommends procps"

    with open(os.path.join(admin, "lock-frontend"), "w") as lock:
        fcntl.lockf(lock, fcntl.LOCK_EX)
        process = subprocess.Popen(["bash", "-c", '. "$0" && ' + install, RUN],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True,
                                   env=dict(os.environ, **env))
        timer = threading.Timer(LIMIT_S, process.kill)
        timer.start()
        said = ""
        # The lock is let go once ./run says it waits for it.
        for line in process.stderr:
            said += line
            if "waits for the package manager's lock" in line:
                fcntl.lockf(lock, fcntl.LOCK_UN)
                break
        said += process.stderr.read()
        status = process.wait()
        timer.cancel()
    check(status == 0 and "./run: apt-get install -y --no-install-recommends procps waits for "
          "the package manager's lock, which another installation holds" in said,
          "apt-get waits for a held lock, saying so, and goes on once it is free "
          "(exit %d, %r)" % (status, said))

    with open(os.path.join(admin, "lock-frontend"), "w") as lock:
        fcntl.lockf(lock, fcntl.LOCK_EX)
        result = sourced("LOCK_WAIT_SECONDS=4 && " + install, env)
    check(result.returncode == 1 and "./run: apt-get install -y --no-install-recommends procps "
          "failed (exit 100):" in result.stderr and "Could not get lock" in result.stderr,
          "a lock held past the wait ends ./run, saying why", result)


def fake_build(folder, programs):
    """A build folder for ./run dist that holds `programs` of the real build, its UI package and
    the publisher tool."""
    bin_dir = os.path.join(folder, "win", "bin")
    os.makedirs(bin_dir)
    for name in programs:
        shutil.copy(os.path.join(WIN_BIN, name), bin_dir)
    shutil.copytree(os.path.join(WIN_BIN, "LuAutoUpdate"), os.path.join(bin_dir, "LuAutoUpdate"))
    os.makedirs(os.path.join(folder, "native", "publisher"))
    os.symlink(PUBLISHER, os.path.join(folder, "native", "publisher", "luau_publisher"))
    return {"LUAU_BUILD_DIR": folder, "LUAU_DIST_BUILT": "1"}


def test_dist(work):
    lacking = fake_build(os.path.join(work, "build-lacking"), PROGRAMS[:3])
    out = os.path.join(work, "lacking")
    result = run([RUN, "dist", out], lacking)
    check(result.returncode == 1 and "lacks Skorrin.dll Pandrel.dll: nothing is laid out" in
          result.stderr and not os.path.exists(out),
          "./run dist refuses a build without Skorrin.dll and Pandrel.dll, naming them, and "
          "lays nothing out", result)

    whole = fake_build(os.path.join(work, "build-whole"), PROGRAMS)
    trust = os.path.join(work, "trust")
    os.makedirs(trust)
    files = {
        "private.key": "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49\n"
                       "-----END PRIVATE KEY-----\n",
        "junk.trust": "luautoupdate-trust 1\nkey nonsense\n",
        "nobody.trust": "# not yet\nluautoupdate-trust 1\n",
        "LuAutoUpdate.trust": "luautoupdate-trust 1\nsigner %s\n" % ("5e" * 32),
    }
    for name, text in files.items():
        with open(os.path.join(trust, name), "w") as f:
            f.write(text)
    hint = " (./run keygen DIR makes DIR/LuAutoUpdate.trust)\n"
    for name, says in (("private.key", "is no trust file: line 1 breaks its format"),
                       ("junk.trust", "is no trust file: line 2 breaks its format"),
                       ("nobody.trust", "trusts nobody: it names no key and no signer")):
        out = os.path.join(work, "refused-" + name)
        file = os.path.join(trust, name)
        result = run([RUN, "dist", out, "--trust", file], whole)
        check(result.returncode == 2 and result.stderr ==
              "./run dist: %s %s%s" % (file, says, hint) and not os.path.exists(out),
              "./run dist refuses %s as a trust file in one line and lays nothing out" % name,
              result)

    out = os.path.join(work, "laid-out")
    result = run([RUN, "dist", out, "--trust", os.path.join(trust, "LuAutoUpdate.trust")], whole)
    laid = os.path.join(out, "Velquist-Dureza")
    check(result.returncode == 0 and
          all(os.path.isfile(os.path.join(laid, name)) for name in PROGRAMS) and
          os.path.isdir(os.path.join(laid, "LuAutoUpdate")) and
          open(os.path.join(laid, "LuAutoUpdate.trust")).read() == files["LuAutoUpdate.trust"] and
          open(os.path.join(laid, "version.txt")).read() == "1.0.0.0\n",
          "./run dist lays out a whole build with a trust file that names a signer, its client "
          "at 1.0.0.0", result)

    result = run([RUN, "dist", "--help"], whole)
    check(result.returncode == 0 and result.stdout.startswith("usage: ./run dist DIR [--version V]")
          and not result.stderr, "./run dist --help says how and exits 0", result)
    out = os.path.join(work, "refused-version")
    result = run([RUN, "dist", out, "--version", "2.0-beta"], whole)
    check(result.returncode == 2 and result.stderr.startswith(
              "./run dist: the version 2.0-beta: a release's version is 1 to 4 numbers") and
          result.stderr.count("\n") == 1 and not os.path.exists(out),
          "./run dist refuses a version the client cannot order, in one line, laying nothing out",
          result)


def test_release_steps(work):
    """The README's steps for a release: ./run dist --version V, then ./run package --version V
    of what it laid out; without --version the client stays 1.0.0.0 and the package is refused,
    as it would loop."""
    env = fake_build(os.path.join(work, "build-release"), PROGRAMS)
    keys = os.path.join(work, "release-keys")
    result = run([PUBLISHER, "keygen", keys])
    check(result.returncode == 0, "keygen makes the key of the release steps", result)
    trust = os.path.join(keys, "LuAutoUpdate.trust")
    for given, says in ((["--version", "2.0.0.0"], None),
                        ([], "Velquist-Dureza/version.txt says 1.0.0.0, not 2.0.0.0")):
        out = os.path.join(work, "release-%d" % len(given))
        result = run([RUN, "dist", out, "--trust", trust] + given, env)
        check(result.returncode == 0, "./run dist %s lays the release out" % given, result)
        package = os.path.join(work, "package-%d.zip" % len(given))
        result = run([PUBLISHER, "package", "--key", os.path.join(keys, "package.key"),
                      "--product", "Velquist-Dureza", "--version", "2.0.0.0",
                      os.path.join(out, "Velquist-Dureza"), package])
        if says is None:
            check(result.returncode == 0 and os.path.isfile(package),
                  "the release laid out with --version 2.0.0.0 is packaged as 2.0.0.0", result)
        else:
            check(result.returncode == 1 and says in result.stderr and
                  not os.path.exists(package),
                  "the release laid out without --version is refused as 2.0.0.0", result)


def main():
    work = tempfile.mkdtemp(prefix="luau-run-script-")
    try:
        test_commands()
        test_failing_steps(work)
        test_package_manager_lock(work)
        test_dist(work)
        test_release_steps(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d failures" % len(failures), file=sys.stderr)
        return 1
    print("every case passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
