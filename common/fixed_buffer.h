#pragma once
// The one way to call Win32 functions that fill a caller's fixed-size text buffer.

#include <windows.h>

#include <array>
#include <cwchar>
#include <string>

// `fill(buffer, capacity)` writes into a zeroed buffer of Capacity characters and returns the
// count the API reports. The text is taken up to that count, never past the buffer and never
// past the first terminator, so a truncating or failing call cannot read beyond what was written.
template <std::size_t Capacity, typename Fill>
std::wstring FillFixedBuffer(Fill&& fill) {
    std::array<wchar_t, Capacity + 1> buffer{};
    const std::size_t reported = static_cast<std::size_t>(fill(buffer.data(), DWORD{Capacity}));
    const std::size_t limit = reported < Capacity ? reported : Capacity;
    return std::wstring(buffer.data(), ::wcsnlen(buffer.data(), limit));
}

// Buffers of the classic path size, as the system's file names use.
inline constexpr std::size_t kPathChars = MAX_PATH;
