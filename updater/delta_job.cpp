/*
 * Reads the three delta parameters of a command line into one DeltaJob, checking presence, then
 * size, then digest, so that the first check to fail decides what `problem` says.
 */
#include "updater/delta_job.h"

#include "common/params.h"
#include "common/text.h"
#include "package/trust_file.h"

std::optional<DeltaJob> ReadDeltaJob(std::wstring_view commandLine, std::wstring* problem) {
    // Cleared first: an empty `problem` beside nullopt is how KeepOfferedDelta tells no offer from
    // a bad one.
    problem->clear();
    const std::wstring url = GetTrimmedParam(commandLine, L"UPGRADE_DELTA_URL");
    const std::wstring size = GetTrimmedParam(commandLine, L"UPGRADE_DELTA_SIZE");
    const std::wstring digest = GetTrimmedParam(commandLine, L"UPGRADE_DELTA_SHA256");
    if (url.empty() && size.empty() && digest.empty()) return std::nullopt;
    if (url.empty() || size.empty() || digest.empty()) {
        *problem = L"UPGRADE_DELTA_URL, UPGRADE_DELTA_SIZE and UPGRADE_DELTA_SHA256 come together";
        return std::nullopt;
    }
    DeltaJob job;
    job.url = url;
    const std::optional<std::uint64_t> bytes = ParseDecimal(size);
    // 0 is refused as well, since CheckFinishedPackage takes an expected size of 0 as none given.
    if (!bytes || *bytes == 0) {
        *problem = L"UPGRADE_DELTA_SIZE is no size in bytes";
        return std::nullopt;
    }
    job.size = *bytes;
    const auto sha256 = package_auth::FromHex<package_auth::kDigestBytes>(WideToUtf8(digest));
    if (!sha256) {
        *problem = L"UPGRADE_DELTA_SHA256 is no SHA-256 in hex";
        return std::nullopt;
    }
    job.sha256 = *sha256;
    return job;
}
