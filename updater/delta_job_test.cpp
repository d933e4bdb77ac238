/*
 * Runs ReadDeltaJob over a table of command lines, each built from the same well-formed pieces
 * with one left out or spoiled, and compares both the result and the exact problem text.
 */
#include "updater/delta_job.h"

#include <gtest/gtest.h>

#include <string>

#include "package/trust_file.h"

namespace {

TEST(DeltaJob, AllThreeOrNoneAndEachWellFormed) {
    // 64 hex digits stand for the 32 bytes of a SHA-256; the same digit throughout makes the
    // expected ToHex text easy to build.
    const std::wstring digest(64, L'a');
    // The pieces are joined by plain concatenation, so the space at the end keeps each value apart
    // from the next parameter.
    const std::wstring url = L"/UPGRADE_DELTA_URL=http://127.0.0.1/d.zip ";
    const std::wstring size = L"/UPGRADE_DELTA_SIZE=4096 ";
    const std::wstring sha = L"/UPGRADE_DELTA_SHA256=" + digest + L" ";
    const std::wstring full = L"/VERSION=2.0.0.0 /UPGRADE_URL=http://127.0.0.1/p.zip ";
    const struct {
        const char* name;
        std::wstring commandLine;
        bool offered;
        // Empty both for a good offer and for none; `offered` tells those two apart.
        std::wstring problem;
    } cases[] = {
        {"none", full, false, L""},
        {"all three, the last one ending the line", full + url + size + sha, true, L""},
        {"the digest missing", full + url + size, false,
         L"UPGRADE_DELTA_URL, UPGRADE_DELTA_SIZE and UPGRADE_DELTA_SHA256 come together"},
        {"the URL empty", full + L"/UPGRADE_DELTA_URL= " + size + sha, false,
         L"UPGRADE_DELTA_URL, UPGRADE_DELTA_SIZE and UPGRADE_DELTA_SHA256 come together"},
        {"a size of no digits", full + url + L"/UPGRADE_DELTA_SIZE=4k " + sha, false,
         L"UPGRADE_DELTA_SIZE is no size in bytes"},
        {"a size of 0", full + url + L"/UPGRADE_DELTA_SIZE=0 " + sha, false,
         L"UPGRADE_DELTA_SIZE is no size in bytes"},
        {"a short digest", full + url + size + L"/UPGRADE_DELTA_SHA256=abc", false,
         L"UPGRADE_DELTA_SHA256 is no SHA-256 in hex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts non-empty, so the cases that expect no problem also prove that ReadDeltaJob
        // clears it.
        std::wstring problem = L"stale";
        const auto job = ReadDeltaJob(c.commandLine, &problem);
        EXPECT_EQ(job.has_value(), c.offered);
        EXPECT_EQ(problem, c.problem);
        if (job) {
            EXPECT_EQ(job->url, L"http://127.0.0.1/d.zip");
            EXPECT_EQ(job->size, 4096u);
            EXPECT_EQ(package_auth::ToHex(job->sha256), std::string(64, 'a'));
        }
    }
}

}  // namespace
