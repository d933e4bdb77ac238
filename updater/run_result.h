#pragma once
// How a run of the updater ended: its exit code, and the word its result request carries
// (UPGRADE_RESULT_URL). A publisher's script reads the exit code; the server the request.

#include "updater/install_phase.h"

enum class RunResult {
    kNothingToDo,     // exit 0, no request: only recorded, a restart offered, no VERSION
    kInstalled,       // exit 0, "installed"
    kDownloadFailed,  // exit 2, "failed"
    kRefused,         // exit 3, "refused": the package failed its check
    kClientRunning,   // exit 4, "client-running": the client kept running, nothing changed
    kIncomplete,      // exit 5, "incomplete": files left to the assistant, or not as released
    kInstallFailed,   // exit 6, "failed": a package that checked out could not be unpacked
};
// Exit code 1 stays the one of a run without a main window (updater/startup.h), and of an
// updater that the assistant stopped.

constexpr int ExitCodeOf(RunResult result) {
    switch (result) {
        case RunResult::kNothingToDo:
        case RunResult::kInstalled:
            return 0;
        case RunResult::kDownloadFailed:
            return 2;
        case RunResult::kRefused:
            return 3;
        case RunResult::kClientRunning:
            return 4;
        case RunResult::kIncomplete:
            return 5;
        case RunResult::kInstallFailed:
            return 6;
    }
    return 0;
}

// The result's word in the request; null for a run that installs nothing (no request).
constexpr const wchar_t* ResultWord(RunResult result) {
    switch (result) {
        case RunResult::kNothingToDo:
            return nullptr;
        case RunResult::kInstalled:
            return L"installed";
        case RunResult::kRefused:
            return L"refused";
        case RunResult::kClientRunning:
            return L"client-running";
        case RunResult::kIncomplete:
            return L"incomplete";
        case RunResult::kDownloadFailed:
        case RunResult::kInstallFailed:
            return L"failed";
    }
    return nullptr;
}

constexpr RunResult ResultOf(InstallOutcome outcome) {
    switch (outcome) {
        case InstallOutcome::kNothingInstalled:
            return RunResult::kNothingToDo;
        case InstallOutcome::kInstalled:
            return RunResult::kInstalled;
        case InstallOutcome::kLeftToAssistant:
            return RunResult::kIncomplete;
        case InstallOutcome::kRefused:
            return RunResult::kRefused;
        case InstallOutcome::kUnusable:
            return RunResult::kInstallFailed;
        case InstallOutcome::kClientStillRuns:
            return RunResult::kClientRunning;
    }
    return RunResult::kNothingToDo;
}
