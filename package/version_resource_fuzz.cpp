// Arbitrary bytes as a program, or (first byte odd) as a version resource alone: the reader
// must refuse them with a problem or read tables, never read out of bounds.
#include <algorithm>
#include <cstdint>
#include <span>

#include "package/version_resource.h"
#include "testing/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a first byte there is nothing to choose the mode by.
    if (size == 0) return 0;
    // The mode byte is left out, so offset 0 of the program or resource is the input's second
    // byte.
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    package_auth::VersionProblem problem = package_auth::VersionProblem::kNone;
    const auto tables =
        (data[0] & 1) ? package_auth::ParseVersionResource(bytes, &problem)
                      : package_auth::ReadVersionTables(
                            [&](std::uint64_t offset, std::span<std::uint8_t> out) {
                                // Comparing the offset first keeps the subtraction from wrapping.
                                // A read that does not fit whole is refused, as the callback's
                                // contract asks.
                                if (offset > bytes.size() || bytes.size() - offset < out.size()) {
                                    return false;
                                }
                                std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                            out.size(), out.begin());
                                return true;
                            },
                            &problem);
    // Result and problem must agree: tables exactly when the problem is kNone.
    luau_fuzz::Require(tables.has_value() == (problem == package_auth::VersionProblem::kNone));
    if (tables) {
        luau_fuzz::Require(!tables->empty());
        for (const auto& table : *tables) {
            // The strings end before their first 0, so none may contain one.
            luau_fuzz::Require(table.productName.find(u'\0') == std::u16string::npos &&
                               table.productVersion.find(u'\0') == std::u16string::npos &&
                               table.fileVersion.find(u'\0') == std::u16string::npos);
        }
    }
    return 0;
}
