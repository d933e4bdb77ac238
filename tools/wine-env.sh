# Sourced (by sh or bash) wherever Windows programs are run: how a prefix's Wine is started and
# how a program's output is passed on.
#
# The first program of a server session starts the prefix's services, which inherit that
# program's descriptors and keep them for as long as the server lives; a desktop's shell and
# programs a test starts can outlive the program the same way. Whoever reads such a descriptor
# to its end (ctest, a command substitution) would wait for them.

export WINEDEBUG="${WINEDEBUG:--all}"

# wine_start SECONDS [RUNNER...]: a server for the prefix that stays SECONDS after its last
# program, so that no program waits for the last one's server to go, and, when the server is
# new, the prefix's services started with their descriptors on /dev/null. RUNNER is what the
# Wine commands run under (env WINEPREFIX=..., another user); without it they take $WINEPREFIX.
wine_start() {
    local seconds=$1
    shift
    # 0 when this call started the server, 2 when one was running (its starter has done this).
    "$@" wineserver -p"$seconds" </dev/null >/dev/null 2>&1 || return 0
    "$@" wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}

# wine_relay COMMAND...: runs COMMAND with its output in a file that is passed on when it ends,
# so that nothing it leaves running holds the caller's pipe. Returns the command's status. The
# file is unlinked at once: nothing is left behind when the caller is killed.
wine_relay() {
    local log status=0
    log=$(mktemp "${TMPDIR:-/tmp}/luau-wine.XXXXXX") || return 1
    exec 8>"$log" 9<"$log"
    rm -f "$log"
    "$@" </dev/null >&8 2>&8 8>&- 9<&- || status=$?
    exec 8>&-
    cat <&9
    exec 9<&-
    return "$status"
}
