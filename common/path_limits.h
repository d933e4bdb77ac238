#pragma once
// The classic Windows path size: both programs build their paths in buffers of 260 characters,
// the terminator included, and refuse what does not fit rather than cut it.

#include <cstddef>

inline constexpr std::size_t kPathChars = 260;
