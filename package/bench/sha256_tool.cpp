// luau_sha256 FILE: a bare CNG SHA-256 loop over a file (1 MiB reads), what the benchmark
// holds the package check against; prints the digest in hex.
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <vector>

#include "common/unique_handle.h"

// Exits 2 on a wrong argument count and 1 on any failure before printing, so a digest appears only
// once the whole file was hashed.
int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    UniqueFile file(::CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    // Declared before the hash so that it is destroyed after it.
    UniqueBcryptAlgorithm algorithm;
    UniqueBcryptHash hash;
    // The order matters: creating the hash needs the opened algorithm, and || stops at the first
    // failure.
    if (!file ||
        !BCRYPT_SUCCESS(
            ::BCryptOpenAlgorithmProvider(algorithm.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
        !BCRYPT_SUCCESS(
            ::BCryptCreateHash(algorithm.get(), hash.put(), nullptr, 0, nullptr, 0, 0))) {
        return 1;
    }
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                        nullptr)) {
            return 1;
        }
        // A successful read of 0 bytes is the end of the file; an empty file gets here at once and
        // yields the digest of no data.
        if (got == 0) break;
        // Only `got` bytes count, as the last read is usually short.
        if (!BCRYPT_SUCCESS(::BCryptHashData(hash.get(), buffer.data(), got, 0))) return 1;
    }
    unsigned char digest[32];
    if (!BCRYPT_SUCCESS(::BCryptFinishHash(hash.get(), digest, sizeof(digest), 0))) return 1;
    for (const unsigned char byte : digest) std::printf("%02x", byte);
    std::printf("\n");
    return 0;
}
