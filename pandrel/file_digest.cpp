/*
 * Takes a SHA-256 of a file while it is still being written, and can then give the digest for a
 * length that ends within its last bytes. Advance hashes in slices behind the writer but stops
 * short of the tail; Finish hashes up to the tail and keeps the tail's bytes in memory; Get
 * completes a copy of the hash with as many of them as asked. Restart begins again, and a failure
 * before that makes every later answer false.
 */
#include "pandrel/file_digest.h"

#include <algorithm>

FileDigest::FileDigest(std::uint32_t tail) : tail_(tail) {
    if (BCRYPT_SUCCESS(
            ::BCryptOpenAlgorithmProvider(algorithm_.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
        Restart();
    }
}

void FileDigest::Restart() {
    hashed_ = 0;
    size_ = 0;
    finished_ = false;
    kept_.clear();
    // A file that starts over gets a new hash, whatever became of the last one.
    ok_ = algorithm_ && BCRYPT_SUCCESS(::BCryptCreateHash(algorithm_.get(), hash_.put(), nullptr, 0,
                                                          nullptr, 0, 0));
}

// How far hashing may go without entering the tail. With a tail of 100 and 1000 bytes written, it
// is 900 while the size is unknown and 950 once it is known to be 1050.
std::uint64_t FileDigest::Frontier(std::uint64_t written, std::optional<std::uint64_t> size) const {
    if (size) return std::min(written, *size - std::min<std::uint64_t>(*size, tail_));
    return written > tail_ ? written - tail_ : 0;
}

bool FileDigest::Add(const std::uint8_t* data, std::size_t size) {
    // BCryptHashData takes a 32-bit count; the pieces here are far smaller.
    if (size > 0 && !BCRYPT_SUCCESS(::BCryptHashData(hash_.get(), const_cast<PUCHAR>(data),
                                                     static_cast<ULONG>(size), 0))) {
        ok_ = false;
    }
    return ok_;
}

// Each read starts at hashed_, so a short read just leads to another.
bool FileDigest::Hash(TargetFile& file, std::uint64_t upTo) {
    if (buffer_.empty()) buffer_.resize(kSlice);
    while (ok_ && hashed_ < upTo) {
        const DWORD wanted =
            static_cast<DWORD>(std::min<std::uint64_t>(upTo - hashed_, buffer_.size()));
        DWORD got = 0;
        DWORD error = 0;
        // A file shorter than its writer said is no file to vouch for.
        if (!file.ReadAt(hashed_, buffer_.data(), wanted, got, error) || got == 0) {
            ok_ = false;
        } else if (Add(buffer_.data(), got)) {
            hashed_ += got;
        }
    }
    return ok_;
}

// Hashes at most one slice per call, so the writer is not held up for long. True means more can be
// hashed now.
bool FileDigest::Advance(TargetFile& file, std::uint64_t written,
                         std::optional<std::uint64_t> size) {
    if (!ok_ || finished_) return false;
    const std::uint64_t frontier = Frontier(written, size);
    if (frontier <= hashed_) return false;
    return Hash(file, std::min(frontier, hashed_ + kSlice)) && hashed_ < frontier;
}

// Fails if hashing has already passed the tail's start, as a hash cannot be wound back.
bool FileDigest::Finish(TargetFile& file, std::uint64_t size) {
    const std::uint64_t tailStart = size - std::min<std::uint64_t>(size, tail_);
    if (!ok_ || hashed_ > tailStart || !Hash(file, tailStart)) return ok_ = false;
    kept_.resize(static_cast<std::size_t>(size - tailStart));
    for (std::size_t at = 0; at < kept_.size();) {
        DWORD got = 0;
        DWORD error = 0;
        if (!file.ReadAt(tailStart + at, kept_.data() + at, static_cast<DWORD>(kept_.size() - at),
                         got, error) ||
            got == 0) {
            return ok_ = false;
        }
        at += got;
    }
    size_ = size;
    finished_ = true;
    buffer_ = {};
    return true;
}

// Works on a duplicate, since finishing a hash ends it; Get can thus be called for several
// lengths.
bool FileDigest::Get(std::uint64_t length, std::uint8_t* sha256) const {
    if (!ok_ || !finished_ || length < hashed_ || length > size_ || sha256 == nullptr) return false;
    UniqueBcryptHash copy;
    if (!BCRYPT_SUCCESS(::BCryptDuplicateHash(hash_.get(), copy.put(), nullptr, 0, 0))) {
        return false;
    }
    const ULONG kept = static_cast<ULONG>(length - hashed_);
    if (kept > 0 &&
        !BCRYPT_SUCCESS(::BCryptHashData(copy.get(), const_cast<PUCHAR>(kept_.data()), kept, 0))) {
        return false;
    }
    return BCRYPT_SUCCESS(::BCryptFinishHash(copy.get(), sha256, 32, 0));
}
