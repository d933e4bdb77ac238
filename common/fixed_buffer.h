#pragma once
// The one way to call Win32 functions that fill a caller's fixed-size text buffer.

#include <windows.h>

#include <array>
#include <cwchar>
#include <optional>
#include <string>

#include "common/path_limits.h"

// `fill(buffer, capacity)` writes into a zeroed buffer of Capacity characters and returns the
// count the API reports. The text is taken up to that count, never past the buffer and never
// past the first terminator, so a truncating or failing call cannot read beyond what was written.
// Nullopt when the text did not fit (the API reported the whole capacity or more, as the system
// does for a cut path): a cut path names another file, so callers treat it as a failure. A call
// that wrote nothing gives the empty text.
template <std::size_t Capacity, typename Fill>
std::optional<std::wstring> ReadFixedBuffer(Fill&& fill) {
    std::array<wchar_t, Capacity + 1> buffer{};
    const std::size_t reported = static_cast<std::size_t>(fill(buffer.data(), DWORD{Capacity}));
    if (reported >= Capacity) return std::nullopt;
    return std::wstring(buffer.data(), ::wcsnlen(buffer.data(), reported));
}
