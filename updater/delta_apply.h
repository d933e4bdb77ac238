#pragma once
// Applies the patches of a delta package: the installed base file and the result in the package
// folder are both mapped, and zstd decodes block by block straight from the patch into the
// result's view with the base's view as its prefix, so that it keeps no window of its own: the
// memory the apply takes stays flat whatever the files' sizes. The base is hashed on a thread of
// its own while the decode runs, and the result on another as its blocks come out, so one apply
// costs about one pass over the larger file rather than three; several patches run at once.

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_handle.h"
#include "package/delta_package.h"
#include "package/release_manifest.h"

enum class PatchResult {
    kApplied,
    kWrongBase,     // the installed file is not the base the patch was made from
    kBadHeader,     // the patch's frame is not one for this base and result (PatchProblem)
    kCannotMap,     // a file could not be sized or mapped (the system's error in `code`)
    kDecodeFailed,  // zstd refused the patch, or it gave another size (zstd's error in `code`)
    kWrongResult,   // the result's SHA-256 is not the manifest's
    kCannotRead,    // a file's digest could not be taken (the system's status in `code`)
};

struct PatchOutcome {
    PatchResult result = PatchResult::kApplied;
    std::uint32_t code = 0;
};

// `base`: the installed file, opened as itself (common/link_guard.h) with read access and no
// write sharing, so its bytes stay those that were checked; its SHA-256 must be `baseSha256`
// before anything decoded from it counts. `output`: the result's file, open for reading and
// writing; it is given the manifest's size, filled, and the SHA-256 of the bytes it holds is
// checked against `result`. On any failure the output is cut to nothing, so that no part of a
// result is kept; the caller removes it.
PatchOutcome ApplyPatch(HANDLE base, const package_auth::Digest& baseSha256,
                        std::span<const std::uint8_t> patch, HANDLE output,
                        const package_auth::ManifestFile& result);

// The text of a result for the run log ("the installed file is not the patch's base").
const wchar_t* DescribePatchResult(PatchResult result);

// One patch to apply, with the files it is applied through.
struct PatchJob {
    UniqueFile base;  // as for ApplyPatch
    package_auth::Digest baseSha256{};
    std::string patch;
    UniqueFile output;
    package_auth::ManifestFile result;
    std::wstring target;  // the installed file, for the log
    PatchOutcome outcome;
};

// Applies patches on threads of their own, several at once while the files they map stay within
// a part of the 32-bit address space (a single one may take more). The handles and the patch of
// a job are let go of as soon as it ends. Every job has ended when the runner goes.
class PatchRunner {
  public:
    PatchRunner() = default;
    PatchRunner(const PatchRunner&) = delete;
    PatchRunner& operator=(const PatchRunner&) = delete;
    ~PatchRunner();

    // Waits while running jobs fill the budget, then starts `job` (on this thread when no other
    // can be had). Nothing is started once a job has failed: false.
    bool Start(std::unique_ptr<PatchJob> job);
    // Waits for every job: the first that failed, in the order they were started, or none.
    const PatchJob* Finish();

  private:
    struct Slot {
        std::unique_ptr<PatchJob> job;
        std::uint64_t bytes = 0;
        std::thread thread;
    };
    void Run(Slot& slot);

    std::vector<std::unique_ptr<Slot>> slots_;
    std::mutex lock_;  // guards what follows
    std::condition_variable ended_;
    std::uint64_t bytesInUse_ = 0;
    int running_ = 0;
    bool failed_ = false;
};

// Runs `check` for every index below `count` on up to `threads` threads (on this one when no
// other can be had): the lowest index it was false for, or `count`. Indices past a failure
// already found are not looked at.
std::size_t FirstFailing(std::size_t count, int threads,
                         const std::function<bool(std::size_t)>& check);
