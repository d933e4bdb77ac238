// Arbitrary bytes as a trust file: the parser must refuse or accept them without a fault, and
// what it accepts must follow the format's rules and read back the same when written again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "package/signature_block.h"
#include "package/trust_file.h"

namespace {
void Require(bool condition) {
    if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    package_auth::TrustProblem problem{};
    std::size_t line = 0;
    const auto list = package_auth::ReadTrustList(text, &problem, &line);
    if (!list) {
        Require(problem != package_auth::TrustProblem::kNone);
        return 0;
    }
    Require(problem == package_auth::TrustProblem::kNone && line == 0);
    Require(!list->keys.empty() || !list->signers.empty());
    Require(list->keys.size() + list->signers.size() <= package_auth::kMaxTrustEntries);
    std::string written = std::string(package_auth::kTrustHeader) + "\n";
    for (const auto& key : list->keys) {
        Require(package_auth::IsKeyId(key.id) && key.point[0] == 0x04);
        Require(list->FindKey(key.id) == &key);
        written += package_auth::TrustKeyLine(key.id, key.point);
    }
    for (const auto& signer : list->signers) {
        Require(list->TrustsSigner(signer));
        written += package_auth::TrustSignerLine(signer);
    }
    const auto again = package_auth::ReadTrustList(written);
    Require(again && again->keys.size() == list->keys.size() && again->signers == list->signers);
    for (std::size_t i = 0; i < again->keys.size(); ++i) {
        Require(again->keys[i].id == list->keys[i].id &&
                again->keys[i].point == list->keys[i].point);
    }
    return 0;
}
