// Arbitrary bytes as the end of a package file: the block reader must refuse or accept them
// without a fault, and a block it accepts must be exactly the file's last bytes, inside a zip
// comment, with fields that follow their rules.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "package/signature_block.h"

namespace {
void Require(bool condition) {
    if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> tail(data, size);
    package_auth::BlockProblem problem{};
    const auto found = package_auth::ReadSignatureBlock(tail, &problem);
    if (!found) {
        Require(problem != package_auth::BlockProblem::kNone);
        return 0;
    }
    Require(problem == package_auth::BlockProblem::kNone);
    Require(found->size >= package_auth::kMinBlockBytes &&
            found->size <= package_auth::kMaxBlockBytes &&
            found->size + package_auth::kEndRecordBytes <= size);
    const auto bytes = package_auth::BlockBytes(found->block);
    Require(bytes && bytes->size() == found->size &&
            std::memcmp(bytes->data(), data + size - found->size, found->size) == 0);
    const auto message = package_auth::SignedMessage(found->block, package_auth::Digest{});
    Require(message && message->size() == found->size - package_auth::kSignatureBytes - 2 +
                                              package_auth::kDigestBytes);
    return 0;
}
