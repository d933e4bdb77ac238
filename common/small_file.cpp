/*
 * Reads a whole file into a string, or returns nullopt with a reason. The path form opens the file
 * and passes the handle to the handle form, which takes the size first, holds it against the
 * bound, allocates that many bytes and fills them with a single read.
 */
#include "common/small_file.h"

#include <cstdint>

#include "common/unique_handle.h"

namespace {

std::optional<std::string> Fail(SmallFileFailure why, SmallFileFailure* failure) {
    if (failure) *failure = why;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> ReadSmallFile(const std::wstring& path, std::size_t maxBytes,
                                         SmallFileFailure* failure) {
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return Fail(SmallFileFailure::kCannotOpen, failure);
    std::optional<std::string> bytes = ReadSmallFile(file.get(), maxBytes, failure);
    // The reason of a failed read outlasts the close.
    const DWORD error = ::GetLastError();
    file.reset();
    ::SetLastError(error);
    return bytes;
}

std::optional<std::string> ReadSmallFile(HANDLE file, std::size_t maxBytes,
                                         SmallFileFailure* failure) {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file, &size)) return Fail(SmallFileFailure::kCannotRead, failure);
    if (static_cast<std::uint64_t>(size.QuadPart) > maxBytes) {
        return Fail(SmallFileFailure::kTooLarge, failure);
    }
    std::string bytes(static_cast<std::size_t>(size.QuadPart), '\0');
    DWORD got = 0;
    // An empty file skips the read: `got` stays 0, matches the size, and the result is an empty
    // string rather than nullopt.
    if (!bytes.empty() &&
        !::ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr)) {
        return Fail(SmallFileFailure::kCannotRead, failure);
    }
    // ReadFile succeeds on a short read and sets no error, so the code is set here.
    if (got != bytes.size()) {
        ::SetLastError(ERROR_HANDLE_EOF);
        return Fail(SmallFileFailure::kCannotRead, failure);
    }
    if (failure) *failure = SmallFileFailure::kNone;
    return bytes;
}
