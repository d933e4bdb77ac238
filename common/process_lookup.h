#pragma once
// Finding a running program by the full path of its executable.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum ProcessLookupResult : std::int32_t {
    PROC_NOT_FOUND = 0,
    PROC_FOUND = 1,
    PROC_ERR_ENUM = 605,      // PSAPI or one of its functions missing, or enumeration failed
    PROC_ERR_VERSION = 606,   // the system version cannot be read
    PROC_ERR_PLATFORM = 607,  // not the NT family
    PROC_ERR_NAME = 632,      // the path is empty or longer than 260 characters
};

// PROC_FOUND and the id of the first listed process whose main module has this path (letters
// a-z compared without case, everything else exactly); `processId` is written only then.
// Every listed process is examined, however many run (a terminal server runs thousands).
std::int32_t FindProcessByPath(std::wstring_view path, std::uint32_t& processId);

// The same with the list of process ids begun at room for `initialIds` (the lookup above begins
// at 1024): tests give a small one to show that a list that fills its room is listed again with
// more, never cut.
std::int32_t FindProcessByPath(std::wstring_view path, std::uint32_t& processId,
                               std::size_t initialIds);
