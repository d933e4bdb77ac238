/*
 * Copies a well-formed delta offer from the command line into the updater's settings as three
 * strings, and logs either the offer or why it was dropped.
 */
#include "common/run_log.h"
#include "common/settings.h"
#include "common/text.h"
#include "package/trust_file.h"
#include "updater/delta_job.h"

void KeepOfferedDelta(std::wstring_view commandLine) {
    std::wstring problem;
    const std::optional<DeltaJob> job = ReadDeltaJob(commandLine, &problem);
    if (!job) {
        if (!problem.empty()) LogEvent(problem + L": no delta, the full package is installed");
        return;
    }
    WriteSettingString(kDeltaUrlKey, job->url);
    // Written from the parsed number, so 4096 is kept as "4096".
    WriteSettingString(kDeltaSizeKey, std::to_wstring(job->size));
    WriteSettingString(kDeltaSha256Key, Utf8ToWide(package_auth::ToHex(job->sha256)));
    LogEvent(L"a delta of " + std::to_wstring(job->size) + L" bytes is offered: " + job->url);
}
