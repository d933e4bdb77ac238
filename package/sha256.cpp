/*
 * Computes a digest step by step: one status runs through the calls, adding and finishing work
 * only while it is good, and Restart makes a new hash to begin again.
 */
#include "package/sha256.h"

Sha256::Sha256() {
    status_ = ::BCryptOpenAlgorithmProvider(algorithm_.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    Restart();
}

void Sha256::Restart() {
    // status_ keeps the error of the failed opening, so Finish still returns nothing.
    if (!algorithm_) return;
    hash_.reset();
    status_ = ::BCryptCreateHash(algorithm_.get(), hash_.put(), nullptr, 0, nullptr, 0, 0);
}

void Sha256::Add(std::span<const std::uint8_t> bytes) {
    // BCryptHashData takes a 32-bit count; the pieces are far smaller.
    if (BCRYPT_SUCCESS(status_) && !bytes.empty()) {
        status_ = ::BCryptHashData(hash_.get(), const_cast<PUCHAR>(bytes.data()),
                                   static_cast<ULONG>(bytes.size()), 0);
    }
}

std::optional<package_auth::Digest> Sha256::Finish() {
    package_auth::Digest digest{};
    if (BCRYPT_SUCCESS(status_)) {
        // A finished hash takes no more data, so Restart must come before the next Add.
        status_ = ::BCryptFinishHash(hash_.get(), digest.data(), digest.size(), 0);
    }
    if (!BCRYPT_SUCCESS(status_)) return std::nullopt;
    return digest;
}
