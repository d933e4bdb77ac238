#pragma once
// What the thread that runs Perform shares with the threads that fetch the file ("lanes"). The
// lanes make blocking requests, each on a thread of its own; Perform's thread never waits for the
// network: it reports, hashes and watches for Cancel. A lane holds this as long as it runs, which
// may be past Perform's return (under Wine a lane that waits for a silent server ends only at its
// time-out): so it holds a copy of the request, and writes to the file only while Perform lets it.

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/unique_handle.h"
#include "pandrel/target_file.h"
#include "pandrel/transfer.h"

// What the lanes found out, for the record and the progress; Perform's thread reports it.
struct TransferFacts {
    int status = 0;
    std::uint64_t named = 0;  // the size the record shows (DownloadStatus::totalSize)
    std::uint64_t received = 0;
    // Bytes [0, contiguous) are in the file; `size` is the file's whole size once an answer named
    // it; `generation` goes up each time the file starts over.
    std::uint64_t contiguous = 0;
    std::optional<std::uint64_t> size;
    std::uint32_t generation = 0;
    std::optional<std::wstring> route;  // of the last request sent ("" direct)
    std::uint32_t redirects = 0;
    std::uint32_t resumes = 0;
    std::uint32_t restarts = 0;
    std::uint32_t parts = 0;
    std::uint32_t partsRefused = 0;
    DWORD lastError = 0;
};

class TransferShared {
  public:
    TransferShared(const TransferRequest& request, TargetFile& file);
    TransferShared(const TransferShared&) = delete;
    TransferShared& operator=(const TransferShared&) = delete;

    const TransferRequest request;

    bool ready() const { return stop_ && wake_; }
    // Set when every lane is to end: cancelled, or the transfer is over for them.
    HANDLE stop() const { return stop_.get(); }
    bool stopped() const { return ::WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0; }
    void Stop() { ::SetEvent(stop_.get()); }
    // Set (and reset by the wait) when the facts changed.
    HANDLE wake() const { return wake_.get(); }

    // Writes through the transfer's handle while the lanes may; false with `error` when the
    // write failed, or with ERROR_OPERATION_ABORTED when the lanes may not write any more.
    bool WriteAt(std::uint64_t offset, const std::uint8_t* data, DWORD size, DWORD& error);
    // The file back to empty, for a transfer that starts over (a new generation).
    bool Truncate(DWORD& error);
    // Whether `bytes` more may be written at `at`: past the expected size or the ceiling, or
    // below the free-space floor, they may not.
    bool MayWrite(std::uint64_t at, std::uint64_t bytes);
    // Whether `bytes` more leave the free-space floor free (true with an expected size); `fresh`
    // asks the volume again.
    bool HasRoom(std::uint64_t bytes, bool fresh);
    // On Perform's thread: no lane writes once this returns.
    void CloseFile();

    // Changes the facts under the lock; Tell also wakes Perform's thread, Note leaves them for
    // its next look (within 100 ms).
    template <typename Change>
    void Note(Change change) {
        std::lock_guard<std::mutex> hold(lock_);
        change(facts_);
    }
    template <typename Change>
    void Tell(Change change) {
        Note(change);
        ::SetEvent(wake_.get());
    }
    // One resume more of the transfer's DOWNLOAD_MAX_RESUMES, its number; nullopt when none is
    // left.
    std::optional<std::uint32_t> CountResume();
    TransferFacts facts() {
        std::lock_guard<std::mutex> hold(lock_);
        return facts_;
    }

    // The lookup of the proxy settings runs on the lead lane, and Perform's thread bounds it:
    // the lane says when one begins and ends; a lead lane whose lookup took too long has been
    // given up (another took its place) and ends without doing anything.
    void Consulting(int lead, bool on);
    std::optional<ULONGLONG> consulting_since();
    int lead() const { return lead_; }
    void set_lead(int lead) { lead_ = lead; }
    bool abandoned(int lead) const { return lead != lead_; }

  private:
    bool HasRoomLocked(std::uint64_t bytes);

    UniqueHandle stop_{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    UniqueHandle wake_{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    std::mutex lock_;  // guards what follows
    std::condition_variable writesEnded_;
    TargetFile* file_;  // null once the lanes may not write
    int writing_ = 0;
    TransferFacts facts_;
    std::optional<ULONGLONG> consultingSince_;  // GetTickCount64
    // Bytes that may still be written above the free-space floor as the volume last told, and
    // the bytes written since it was asked; nullopt: to be asked.
    std::optional<std::uint64_t> room_;
    std::uint64_t writtenSinceAsked_ = 0;
    std::atomic<int> lead_{0};
};
