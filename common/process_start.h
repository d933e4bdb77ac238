#pragma once
// Starting a program and keeping hold of it, for the programs and their tests alike.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_handle.h"

struct StartedProcess {
    UniqueHandle process;
    std::uint32_t id = 0;
};

// Starts `exe` (a full path, which alone decides what runs: no search, and it is quoted as the
// first word of the command line) with `arguments` after one blank; `workingDir` empty keeps
// ours. With `inherited` (a handle MakeInheritable gave), the program gets that one handle of
// ours, under the same value, and no other. `desktop` ("station\desktop") is where its windows
// go; empty keeps ours. Nullopt when it cannot be started; GetLastError tells why.
std::optional<StartedProcess> StartProcess(const std::wstring& exe,
                                           std::wstring_view arguments = {},
                                           const std::wstring& workingDir = {},
                                           HANDLE inherited = nullptr,
                                           const std::wstring& desktop = {});
// The same, the program getting these handles of ours (each one MakeInheritable gave) and no
// other.
std::optional<StartedProcess> StartProcess(const std::wstring& exe, std::wstring_view arguments,
                                           const std::wstring& workingDir,
                                           const std::vector<HANDLE>& inherited,
                                           const std::wstring& desktop = {});

// A second handle to the same object that a started program may inherit (same access; for a
// file or folder the same sharing, since both handles open one object). Invalid on failure.
UniqueHandle MakeInheritable(HANDLE handle);
