// luau_delta_apply BASE PATCH OUT SIZE SHA256 BASESHA256: applies one patch of a delta package
// as the updater does (updater/delta_apply.h), for the delta benchmark, which watches its
// memory. Prints "applied MS" and exits 0, or prints the failure and exits 1.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/link_guard.h"
#include "common/small_file.h"
#include "common/text.h"
#include "common/unique_handle.h"
#include "package/trust_file.h"
#include "updater/delta_apply.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: luau_delta_apply BASE PATCH OUT SIZE SHA256 BASESHA256\n");
        return 2;
    }
    const auto size = ParseDecimal(argv[4]);
    const auto sha256 = package_auth::FromHex<package_auth::kDigestBytes>(WideToUtf8(argv[5]));
    const auto baseSha256 = package_auth::FromHex<package_auth::kDigestBytes>(WideToUtf8(argv[6]));
    // A wstring: a bare wchar_t* would take the overload that reads through a HANDLE.
    const std::optional<std::string> patch = ReadSmallFile(std::wstring(argv[2]), 64u << 20);
    const UniqueFile base = OpenNoFollow(argv[1], GENERIC_READ, FILE_SHARE_READ, 0);
    const UniqueFile out(::CreateFileW(argv[3], GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!size || !sha256 || !baseSha256) {
        std::fprintf(stderr, "luau_delta_apply: SIZE, SHA256 or BASESHA256 malformed\n");
        return 2;
    }
    if (!patch || !base || !out) {
        std::fprintf(stderr, "luau_delta_apply: cannot open %ls (%lu)\n",
                     !patch  ? argv[2]
                     : !base ? argv[1]
                             : argv[3],
                     ::GetLastError());
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    const PatchOutcome outcome =
        ApplyPatch(base.get(), *baseSha256,
                   std::span(reinterpret_cast<const std::uint8_t*>(patch->data()), patch->size()),
                   out.get(), {"file", *size, *sha256});
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    if (outcome.result != PatchResult::kApplied) {
        std::printf("failed: %ls (%u)\n", DescribePatchResult(outcome.result),
                    static_cast<unsigned>(outcome.code));
        return 1;
    }
    std::printf("applied %lld\n", static_cast<long long>(ms));
    return 0;
}
