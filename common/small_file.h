#pragma once
// Reading a small file whole (a settings file, a trust file, a skin's files, a version text):
// a file past the caller's bound is refused, never read in part.

#include <windows.h>

#include <cstddef>
#include <optional>
#include <string>

// Why a small file was not read.
enum class SmallFileFailure {
    kNone,
    kCannotOpen,  // GetLastError tells why
    kTooLarge,    // past the bound
    kCannotRead,  // GetLastError tells why (ERROR_HANDLE_EOF: it ended before its size)
};

// The bytes of the file at `path` (opened for reading, shared with readers only, through a
// link if one stands there) when it holds at most `maxBytes` (below 4 GiB); nullopt otherwise,
// `failure` (when given) saying why.
std::optional<std::string> ReadSmallFile(const std::wstring& path, std::size_t maxBytes,
                                         SmallFileFailure* failure = nullptr);

// The same through `file`, open for reading, from its file pointer, which is taken to be at its
// start.
std::optional<std::string> ReadSmallFile(HANDLE file, std::size_t maxBytes,
                                         SmallFileFailure* failure = nullptr);

// A path as a literal or a c_str(): without this, it would convert to HANDLE before it converts
// to std::wstring and be read as a handle.
inline std::optional<std::string> ReadSmallFile(const wchar_t* path, std::size_t maxBytes,
                                                SmallFileFailure* failure = nullptr) {
    return ReadSmallFile(std::wstring(path), maxBytes, failure);
}
