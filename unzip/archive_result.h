#pragma once
// Result codes of the package reader: 32-bit, 0 for success.

#include <cstdint>

inline constexpr std::uint32_t ARCHIVE_OK = 0x00000000;
// The archive cannot be opened or is no zip archive; or a target file cannot be created.
inline constexpr std::uint32_t ARCHIVE_NO_FILE = 0x00000200;
inline constexpr std::uint32_t ARCHIVE_WRITE = 0x00000400;
// Local header disagrees with the central record, unknown method, or CRC-32 mismatch.
inline constexpr std::uint32_t ARCHIVE_CORRUPT = 0x00000700;
// The entry's extra field cannot be read whole.
inline constexpr std::uint32_t ARCHIVE_READ = 0x00000800;
inline constexpr std::uint32_t ARCHIVE_PASSWORD = 0x00001000;
inline constexpr std::uint32_t ARCHIVE_ARGS = 0x00010000;
// An entry name, target name or joined path that Windows would not read as a plain file or
// folder below the base folder (device name, stream, trailing dot or blank, control
// character), or that does not fit in 260 characters.
inline constexpr std::uint32_t ARCHIVE_BAD_NAME = 0x00020000;
// A folder on the way to the target, or the target itself, is a junction or symbolic link.
inline constexpr std::uint32_t ARCHIVE_LINK = 0x00040000;
inline constexpr std::uint32_t ARCHIVE_INFLATE = 0x05000000;
