#include "common/move_tree.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "common/link_guard.h"
#include "common/path_limits.h"
#include "common/path_text.h"
#include "common/run_log.h"
#include "common/unique_handle.h"

namespace {

constexpr DWORD kCopyChunk = 1 << 20;

enum class FileMove { kMoved, kSkipped, kFailed };

enum class CopyResult { kCopied, kFailed, kCheckFailed };

// Hands the chunks a copy has written to its check on a thread of its own, so that a large file
// costs the longer of its copy and its hash rather than both: of two buffers, one is hashed
// while the next chunk is read into the other and written. A buffer is read into again only
// once its chunk is hashed, so the check sees exactly the bytes written. Add is called on that
// thread alone, one chunk at a time and in order; a check that throws stops the copy.
class CheckBeside {
  public:
    CheckBeside(FileBytesCheck& check, char* buffers)
        : check_(check), buffers_{buffers, buffers + kCopyChunk} {
        try {
            thread_ = std::thread([this] {
                try {
                    Run();
                } catch (...) {
                    Fail();
                }
            });
        } catch (...) {
            // No thread to be had: the caller checks the chunks in turn instead.
        }
    }
    ~CheckBeside() { Finish(); }
    CheckBeside(const CheckBeside&) = delete;
    CheckBeside& operator=(const CheckBeside&) = delete;

    bool started() const { return thread_.joinable(); }

    // The buffer for the next chunk once its last one is checked; null when the check failed.
    char* Next() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return size_[produce_] == 0 || failed_; });
        return failed_ ? nullptr : buffers_[produce_];
    }

    // The chunk just read into the buffer that Next gave, and written.
    void Submit(DWORD size) {
        {
            const std::lock_guard lock(mutex_);
            size_[produce_] = size;
            produce_ ^= 1;
        }
        changed_.notify_all();
    }

    // Waits until every chunk handed over is checked: false when the check failed.
    bool Finish() {
        if (thread_.joinable()) {
            {
                const std::lock_guard lock(mutex_);
                done_ = true;
            }
            changed_.notify_all();
            thread_.join();
        }
        return !failed_;
    }

  private:
    void Run() {
        for (int consume = 0;; consume ^= 1) {
            DWORD size = 0;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return size_[consume] != 0 || done_; });
                size = size_[consume];
            }
            if (size == 0) return;
            check_.Add(std::span<const char>(buffers_[consume], size));
            {
                const std::lock_guard lock(mutex_);
                size_[consume] = 0;
            }
            changed_.notify_all();
        }
    }

    void Fail() {
        {
            const std::lock_guard lock(mutex_);
            failed_ = true;
        }
        changed_.notify_all();
    }

    FileBytesCheck& check_;
    char* buffers_[2];
    std::mutex mutex_;
    std::condition_variable changed_;
    DWORD size_[2] = {0, 0};  // bytes waiting in each buffer to be checked; 0: free
    int produce_ = 0;
    bool done_ = false;
    bool failed_ = false;
    std::thread thread_;
};

bool ReadAndWrite(HANDLE from, HANDLE to, char* buffer, DWORD want, DWORD& got) {
    got = 0;
    if (!::ReadFile(from, buffer, want, &got, nullptr) || got == 0) return false;
    DWORD written = 0;
    return ::WriteFile(to, buffer, got, &written, nullptr) && written == got;
}

// The source is held without write sharing, so its size stays what it was: read up to it, with
// no last read to find the end.
// The buffer grows only as far as the sizes need: the threads of a move of small files keep
// small buffers, and only a file larger than one chunk gets a second for its check's thread.
CopyResult CopyFileBytes(HANDLE from, HANDLE to, std::uint64_t size, std::vector<char>& buffer,
                         FileBytesCheck* check) {
    if (check && size > kCopyChunk) {
        if (buffer.size() < 2 * kCopyChunk) buffer.resize(2 * kCopyChunk);
        CheckBeside beside(*check, buffer.data());
        if (beside.started()) {
            for (; size > 0;) {
                char* chunk = beside.Next();
                if (!chunk) return CopyResult::kCheckFailed;
                const DWORD want = size < kCopyChunk ? static_cast<DWORD>(size) : kCopyChunk;
                DWORD got = 0;
                if (!ReadAndWrite(from, to, chunk, want, got)) return CopyResult::kFailed;
                beside.Submit(got);
                size -= got;
            }
            return beside.Finish() ? CopyResult::kCopied : CopyResult::kCheckFailed;
        }
    }
    const DWORD chunk = size < kCopyChunk ? static_cast<DWORD>(size) : kCopyChunk;
    if (buffer.size() < chunk) buffer.resize(chunk);
    while (size > 0) {
        const DWORD want = size < chunk ? static_cast<DWORD>(size) : chunk;
        DWORD got = 0;
        if (!ReadAndWrite(from, to, buffer.data(), want, got)) return CopyResult::kFailed;
        if (check) check->Add(std::span<const char>(buffer.data(), got));
        size -= got;
    }
    return CopyResult::kCopied;
}

}  // namespace

bool CopyContents(HANDLE from, HANDLE to, std::uint64_t size, std::vector<char>& buffer,
                  FileBytesCheck* check) {
    return CopyFileBytes(from, to, size, buffer, check) == CopyResult::kCopied;
}

namespace {

// Copies through the handle that was checked, so nothing swapped in meanwhile is read, into a
// new file beside the target that then replaces it: an installed file is never left half
// written (a full disk keeps the old one), and the copy gets the installation folder's
// permissions, not those of the temporary folder. The copy is renamed, stamped and the source
// deleted through their open handles: under Wine each lookup by name costs as much again.
FileMove MoveOneFile(const std::wstring& folderReached, const std::wstring& name,
                     const std::wstring& source, const std::wstring& target, bool failIfExists,
                     const MoveTreeEvents* events, std::vector<char>& buffer) {
    const std::wstring staged = target + kStagedSuffix;
    if (source.size() >= kPathChars || staged.size() >= kPathChars) return FileMove::kFailed;
    const UniqueFile in = OpenNoFollow(source, GENERIC_READ | DELETE | FILE_WRITE_ATTRIBUTES,
                                       FILE_SHARE_READ, FILE_FLAG_SEQUENTIAL_SCAN);
    if (!in) return FileMove::kFailed;
    FILE_BASIC_INFO info{};
    FILE_STANDARD_INFO standard{};
    if (!IsPlainFileAt(in.get(), folderReached, name, &info, &standard)) {
        return FileMove::kSkipped;
    }
    if (failIfExists && ::GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return FileMove::kFailed;
    }

    {
        UniqueFile out(::CreateFileW(staged.c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                                     CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (!out) return FileMove::kFailed;
        const auto size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
        const std::unique_ptr<FileBytesCheck> check = events ? events->CheckFile() : nullptr;
        // The bytes are checked on their way into the copy, which only then takes the target's
        // place: nothing is read twice, and a file that fails its check replaces nothing.
        const CopyResult copied = CopyFileBytes(in.get(), out.get(), size, buffer, check.get());
        if (copied == CopyResult::kCheckFailed) {
            LogEvent(L"the check of its bytes failed, not installed: " + target);
        }
        if (copied != CopyResult::kCopied || (check && !check->Accept(target, size)) ||
            !RenameThrough(out.get(), target, !failIfExists)) {
            DeleteThrough(out.get());
            return FileMove::kFailed;
        }
        // In its place now: the source's write time, and the attributes that matter (a
        // read-only copy only now, as it could not have been discarded).
        FILE_BASIC_INFO stamp{};
        stamp.LastWriteTime = info.LastWriteTime;
        stamp.FileAttributes =
            info.FileAttributes &
            (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
        // 0 leaves the attributes as they are.
        ::SetFileInformationByHandle(out.get(), FileBasicInfo, &stamp, sizeof(stamp));
    }

    // Deleted through the same handle, read-only or not; the package keeps nothing installed.
    DeleteThrough(in.get(), info.FileAttributes);
    return FileMove::kMoved;
}

bool IsExistingFolder(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A file to copy, found by the walk. Its folder stays held until every file is copied.
struct FileToMove {
    const HeldFolder* folder;
    std::wstring name;
    std::wstring source;
    std::wstring target;
};

// The walk's result: the folders held (the source folders, and those made in the destination,
// so nobody swaps one for a link before it is filled), the files in the walk's order, and the
// folder entries, counted once their files are handled.
struct MovePlan {
    std::deque<HeldFolder> held;
    std::vector<FileToMove> files;
    int folders = 0;
};

// Makes the destination's folders in the walk's order, before any file that needs them.
void WalkFolder(const std::wstring& src, const std::wstring& dst, MoveTreeEvents* events,
                MovePlan& plan) {
    // Held while its files are listed and moved, so it cannot be swapped for a link meanwhile.
    std::optional<HeldFolder> folder = HoldPlainFolder(src);
    if (!folder) return;
    // The target may legitimately be reached through a link (an installation on a mounted
    // folder); only the source side lies in the user's temporary folder.
    if (!IsExistingFolder(dst)) {
        std::optional<HeldFolder> made;
        if (events && dst.size() < kPathChars && events->MayCreateFolder(dst)) {
            made = CreateHeldFolder(dst, nullptr);
            if (made) LogEvent(L"folder made: " + dst);
        }
        if (!made) {
            if (events) events->OnFolderLeft(src);
            return;
        }
        plan.held.push_back(std::move(*made));
    }
    const std::optional<std::vector<FolderEntry>> entries = ListFolder(folder->handle.get());
    if (!entries) return;
    const HeldFolder& source = plan.held.emplace_back(std::move(*folder));
    for (const FolderEntry& entry : *entries) {
        const std::wstring& name = entry.name;
        if (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
        if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) {
            WalkFolder(JoinPath(src, name), JoinPath(dst, name), events, plan);
            ++plan.folders;
        } else if (!IsNeverInstalled(name)) {
            plan.files.push_back({&source, name, JoinPath(src, name), JoinPath(dst, name)});
        }
    }
}

FileMove MoveListedFile(const FileToMove& file, bool failIfExists, const MoveTreeEvents* events,
                        std::vector<char>& buffer) {
    try {
        return MoveOneFile(file.folder->reached, file.name, file.source, file.target, failIfExists,
                           events, buffer);
    } catch (...) {
        // Out of memory: left behind like a file that cannot be written.
        return FileMove::kFailed;
    }
}

void Report(const FileToMove& file, FileMove result, MoveTreeEvents* events) {
    if (!events || result == FileMove::kSkipped) return;
    if (result == FileMove::kFailed) events->OnCopyFailed(file.source);
    if (result == FileMove::kMoved) events->OnFileMoved(file.source, file.target);
    events->OnEntryMoved();
}

// The threads take the files in order, the calling thread among them; it reports the files
// done so far after each file of its own, so the events come from one place, one at a time.
// Nothing is waited for until the last file is taken: under Wine every wake-up of a waiting
// thread costs wineserver round trips, which the files' own calls then wait behind. Each
// finished file claims the next slot of `finished` (its index + 1; 0 while it is not yet
// written), so the reports follow the order in which the files were done.
void CopyOnThreads(const MovePlan& plan, bool failIfExists, MoveTreeEvents* events) {
    const std::vector<FileToMove>& files = plan.files;
    std::vector<FileMove> results(files.size(), FileMove::kFailed);
    std::vector<std::atomic<std::size_t>> finished(files.size());
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> claimed{0};
    const auto copy = [&](std::vector<char>& buffer) {
        const std::size_t index = next.fetch_add(1);
        if (index >= files.size()) return false;
        results[index] = MoveListedFile(files[index], failIfExists, events, buffer);
        finished[claimed.fetch_add(1)].store(index + 1, std::memory_order_release);
        return true;
    };
    std::size_t reported = 0;
    const auto report = [&] {
        for (; reported < files.size(); ++reported) {
            const std::size_t done = finished[reported].load(std::memory_order_acquire);
            if (done == 0) break;
            Report(files[done - 1], results[done - 1], events);
        }
    };
    std::vector<std::thread> threads;
    // Joined however this function is left: the threads use its locals.
    struct Joiner {
        std::vector<std::thread>& threads;
        ~Joiner() {
            for (std::thread& thread : threads) thread.join();
        }
    } joiner{threads};
    for (int count = 1; count < kMoveThreads; ++count) {
        try {
            threads.emplace_back([&] {
                std::vector<char> buffer;
                while (copy(buffer)) {
                }
            });
        } catch (...) {
            break;  // fewer threads, the same files
        }
    }
    std::vector<char> buffer;
    while (copy(buffer)) report();
    for (std::thread& thread : threads) thread.join();
    threads.clear();
    report();
}

}  // namespace

void MoveCounts::OnFileMoved(const std::wstring&, const std::wstring&) { ++moved_; }

void MoveCounts::OnCopyFailed(const std::wstring& source) {
    ++leftBehind_;
    LogEvent(L"left behind: " + source);
}

// Every file below a folder the move could not enter is named: it is not installed.
void MoveCounts::OnFolderLeft(const std::wstring& source) {
    const std::optional<HeldFolder> folder = HoldPlainFolder(source);
    if (!folder) return;
    const std::optional<std::vector<FolderEntry>> entries = ListFolder(folder->handle.get());
    if (!entries) return;
    for (const FolderEntry& entry : *entries) {
        if (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
        const std::wstring path = JoinPath(source, entry.name);
        if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) {
            OnFolderLeft(path);
        } else if (!IsNeverInstalled(entry.name)) {
            ++leftBehind_;
            LogEvent(L"left behind, the installation has no such folder: " + path);
        }
    }
}

void MoveCounts::LogTotals() const {
    LogEvent(L"move done: " + std::to_wstring(moved_) + L" files copied, " +
             std::to_wstring(leftBehind_) + L" left behind");
}

void MoveTree(const std::wstring& src, const std::wstring& dst, bool failIfExists,
              MoveTreeEvents* events) {
    MovePlan plan;
    WalkFolder(src, dst, events, plan);
    if (plan.files.size() >= kParallelMoveFiles) {
        CopyOnThreads(plan, failIfExists, events);
    } else {
        std::vector<char> buffer;
        for (const FileToMove& file : plan.files) {
            Report(file, MoveListedFile(file, failIfExists, events, buffer), events);
        }
    }
    // A folder is done once its files are.
    if (events) {
        for (int folder = 0; folder < plan.folders; ++folder) events->OnEntryMoved();
    }
}
