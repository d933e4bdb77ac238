#pragma once
// The delta package a caller offers beside the full package: UPGRADE_DELTA_URL,
// UPGRADE_DELTA_SIZE and UPGRADE_DELTA_SHA256, all three or none. A delta is only ever a
// shortcut: one given wrong is logged and left aside, and the full package is installed.
// No Win32: built natively too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "package/signature_block.h"

struct DeltaJob {
    std::wstring url;
    std::uint64_t size = 0;
    package_auth::Digest sha256{};
};

// The delta the command line offers; nothing when it offers none, or, with `problem` saying
// why, when what it offers is incomplete or malformed.
std::optional<DeltaJob> ReadDeltaJob(std::wstring_view commandLine, std::wstring* problem);

// The settings keys the updater keeps the offered delta under.
inline constexpr wchar_t kDeltaUrlKey[] = L"DELTA_URL";
inline constexpr wchar_t kDeltaSizeKey[] = L"DELTA_SIZE";
inline constexpr wchar_t kDeltaSha256Key[] = L"DELTA_SHA256";

// On the worker thread: keeps the delta the command line offers in the settings
// (updater/delta_settings.cpp); one offered wrong is logged and kept nowhere.
void KeepOfferedDelta(std::wstring_view commandLine);
