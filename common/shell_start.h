#pragma once
// Starting a program through the user's own shell. Both programs run elevated: whatever they
// start themselves inherits their administrator rights (and, elevated through another
// administrator's account, that account). A program for the user to use is asked of the shell
// of this program's desktop instead, which starts it as a double click there would: with the
// rights, the environment and the settings of the user who is logged on.

#include <cstdint>
#include <string>

struct ShellStartResult {
    enum class Outcome {
        kStarted,     // the shell took the request and started the program
        kNoShell,     // the shell was not asked (or refused): the caller may start it otherwise
        kUnanswered,  // asked, but no answer in time: it may still start, so start no second
    };
    Outcome outcome = Outcome::kNoShell;
    std::uint32_t shellProcessId = 0;  // the process that started it, or was asked to
    std::wstring failure;              // for kNoShell and kUnanswered: why, for the run log
};

// How long the shell is given to answer: a hung shell must not hang the caller with it.
inline constexpr unsigned kShellAnswerSeconds = 20;

// Asks the shell whose window list holds this program's desktop to open `exe` (a full path)
// with the "open" verb, no parameters and SW_SHOW, in `workingDir` (empty: the shell's own).
ShellStartResult StartThroughShell(const std::wstring& exe, const std::wstring& workingDir);
