#pragma once
// The SHA-256 of a file taken while a transfer writes it. Its bytes are read back, in the order of
// their offsets, through the handle that writes them, as far as the file is written without a
// gap; the last `tail` bytes (where a signature block may lie) only once the file is whole, from
// a copy of the hash as it stood before them, so that the digest of the whole file and of every
// prefix that leaves out at most `tail` bytes can be had.

#include <windows.h>
#include <bcrypt.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "common/unique_handle.h"
#include "pandrel/target_file.h"

class FileDigest {
  public:
    // How much one Advance hashes at most, so that a transfer that hashes between its reads
    // answers its connections promptly.
    static constexpr std::uint32_t kSlice = 256 * 1024;

    explicit FileDigest(std::uint32_t tail);
    FileDigest(FileDigest&&) = default;
    FileDigest& operator=(FileDigest&&) = default;

    // False once anything failed (CNG, a read back): there is no digest then.
    bool ok() const { return ok_; }
    // The file starts over from its first byte.
    void Restart();
    // Hashes up to kSlice more of the file's first `written` bytes (no gap among them), leaving
    // the last `tail` of the file: of `size` when it is known, else of the bytes written. True
    // while there is more to hash than this call did.
    bool Advance(TargetFile& file, std::uint64_t written, std::optional<std::uint64_t> size);
    // Once the file is whole at `size` bytes: everything hashed, the tail kept.
    bool Finish(TargetFile& file, std::uint64_t size);
    // After Finish: the SHA-256 of bytes [0, length), for size - tail <= length <= size.
    bool Get(std::uint64_t length, std::uint8_t* sha256) const;

  private:
    std::uint64_t Frontier(std::uint64_t written, std::optional<std::uint64_t> size) const;
    bool Hash(TargetFile& file, std::uint64_t upTo);
    bool Add(const std::uint8_t* data, std::size_t size);

    std::uint32_t tail_;
    bool ok_ = false;
    bool finished_ = false;
    UniqueBcryptAlgorithm algorithm_;
    UniqueBcryptHash hash_;  // of [0, hashed_)
    std::uint64_t hashed_ = 0;
    std::uint64_t size_ = 0;            // after Finish
    std::vector<std::uint8_t> buffer_;  // for reading back
    std::vector<std::uint8_t> kept_;    // after Finish: the file's bytes from hashed_ to its end
};
