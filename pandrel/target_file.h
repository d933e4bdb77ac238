#pragma once
// The file a transfer writes: created new, written (at offsets, by several parts at once) and
// read back through one handle that nobody else may write to or delete meanwhile, and either
// finished (flushed, then closed or handed over) or removed again.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/unique_handle.h"

class TargetFile {
  public:
    // Never opens an existing file or a link; nullopt with `error` when the file cannot be made.
    static std::optional<TargetFile> CreateNew(const std::wstring& path, DWORD& error);

    TargetFile(TargetFile&&) = default;
    TargetFile& operator=(TargetFile&&) = default;
    // A file neither finished nor discarded is discarded.
    ~TargetFile();

    // The whole piece at `offset`, or false with `error` (a full disk, for one).
    bool WriteAt(std::uint64_t offset, const std::uint8_t* data, DWORD size, DWORD& error);
    // Up to `size` bytes from `offset`, read back through the same handle; `got` fewer at the
    // end of the file.
    bool ReadAt(std::uint64_t offset, std::uint8_t* data, DWORD size, DWORD& got, DWORD& error);
    // Back to empty, for a transfer that starts over.
    bool Truncate(DWORD& error);
    // Flushed to the disk and closed: only then is the file complete. With `kept`, not closed
    // but handed over there, for reading and deleting only (its pointer at the start); nobody
    // else can write to it or delete it while that handle is open.
    bool Finish(DWORD& error, UniqueFile* kept = nullptr);
    // Removed through the handle, so no other file can take its place in between.
    void Discard();
    // The bytes free to the caller on the volume of the file's folder; nullopt when the volume
    // does not tell.
    std::optional<std::uint64_t> FreeSpace() const;

  private:
    TargetFile(UniqueFile file, std::wstring folder)
        : file_(std::move(file)), folder_(std::move(folder)) {}
    UniqueFile file_;
    std::wstring folder_;  // with its trailing separator; empty: the current folder
};
