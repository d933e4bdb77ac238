#pragma once
// SHA-256 through CNG, fed in pieces; a failed call sticks and shows in Finish. One object can
// hash many files in turn (Restart), opening the algorithm once.

#include <windows.h>
#include <bcrypt.h>

#include <cstdint>
#include <optional>
#include <span>

#include "common/unique_handle.h"
#include "package/signature_block.h"

class Sha256 {
  public:
    Sha256();
    // A new digest begins; what was added before is dropped.
    void Restart();
    void Add(std::span<const std::uint8_t> bytes);
    std::optional<package_auth::Digest> Finish();
    NTSTATUS status() const { return status_; }

  private:
    UniqueBcryptAlgorithm algorithm_;
    UniqueBcryptHash hash_;
    NTSTATUS status_ = 0;
};
