#pragma once
// Moving an unpacked package folder over the installation: copy each file, then delete it.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/staged_names.h"

// The check of one file's bytes on their way into its copy. Files are copied on several
// threads at once, so each gets a check of its own. Add sees the file's bytes in order, one call
// at a time: on the thread that copies it, or for a file larger than one chunk on a thread of
// its own beside the copy; Accept comes after the last Add, on the copying thread. An exception
// from Add refuses the file.
class FileBytesCheck {
  public:
    virtual ~FileBytesCheck() = default;
    virtual void Add(std::span<const char> bytes) = 0;
    // True: the copy takes its target's place.
    virtual bool Accept(const std::wstring& target, std::uint64_t size) = 0;
};

// What the updater wants to know about a move; the assistant passes none. Everything but
// CheckFile is called on the thread that called MoveTree, one call at a time.
class MoveTreeEvents {
  public:
    // After every entry handled, folders included.
    virtual void OnEntryMoved() {}
    // A file now in its place below the destination (for counts in the run log).
    virtual void OnFileMoved(const std::wstring& /*source*/, const std::wstring& /*target*/) {}
    // A file that could not be copied over its counterpart; it stays in the source tree.
    virtual void OnCopyFailed(const std::wstring& /*source*/) {}
    // A folder of the source that the destination lacks. True: it is made (never through a
    // link, with the permissions it inherits there) and filled; false: it stays where it is,
    // and OnFolderLeft names it.
    virtual bool MayCreateFolder(const std::wstring& /*target*/) { return false; }
    virtual void OnFolderLeft(const std::wstring& /*source*/) {}
    // A check for each file (null: none), whose bytes pass through it as they are copied; the
    // copy takes its target's place only when it accepts them, and a refused file stays in the
    // source tree (OnCopyFailed). Called on the copying threads, several at once.
    virtual std::unique_ptr<FileBytesCheck> CheckFile() const { return nullptr; }

  protected:
    ~MoveTreeEvents() = default;
};

// Counts the files a move put in place and those it left behind, for the run log, where it
// names each of those left behind, also those of a folder the destination lacks.
class MoveCounts : public MoveTreeEvents {
  public:
    void OnFileMoved(const std::wstring& source, const std::wstring& target) override;
    void OnCopyFailed(const std::wstring& source) override;
    void OnFolderLeft(const std::wstring& source) override;
    // "move done: N files copied, M left behind".
    void LogTotals() const;
    int left_behind() const { return leftBehind_; }

  private:
    int moved_ = 0;
    int leftBehind_ = 0;
};

// Copies `size` bytes from the file pointer of `from` to that of `to`, through `buffer` (grown
// to as much of 1 MiB as the size needs, 2 MiB for a larger file with a check), showing them to
// `check` on the way: a file larger than 1 MiB is checked on a second thread while the copy goes
// on. False when a read, a write or the check failed. `from` must be held without write
// sharing, so that its size stays `size`.
bool CopyContents(HANDLE from, HANDLE to, std::uint64_t size, std::vector<char>& buffer,
                  FileBytesCheck* check = nullptr);

// Moves the files below `src` onto the same relative places below `dst`. A folder with no
// counterpart below `dst` stays where it is, unless `events` has it made. The source lies in the
// user's temporary folder, where anyone of that user can plant links, and the move runs elevated: a
// junction or symbolic link met there is skipped, never followed, and so is a file still being
// unpacked, the manifest and a patch (IsNeverInstalled). Nothing happens unless both folders exist.
// A file whose source, target or staged copy would not fit in a path buffer is not copied (a copy
// failure), never cut to fit. The folders are walked and made first, in order; then the files
// are copied, on up to kMoveThreads threads when there are many, handed out in the walk's order.
// A file that fails is left behind and the others go on, as on one thread.
void MoveTree(const std::wstring& src, const std::wstring& dst, bool failIfExists,
              MoveTreeEvents* events = nullptr);

inline constexpr int kMoveThreads = 4;
// Below this many files one thread copies them: more would cost more than they save.
inline constexpr std::size_t kParallelMoveFiles = 64;
