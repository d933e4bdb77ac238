#pragma once
// For the catch-alls at the boundaries that must not let an exception out (window procedures,
// thread entries, DLL exports and the operations callers reach through tables): the exception
// is dropped there, but a debugger (or Wine's +debugstr channel) sees where and what.

#include <windows.h>

#include <cstdio>
#include <exception>

// Call only inside a catch block. Allocates nothing, so it also serves for std::bad_alloc.
inline void TraceDroppedException(const char* component, const char* where) noexcept {
    const char* what = "an exception of unknown type";
    try {
        throw;
    } catch (const std::exception& error) {
        what = error.what();
    } catch (...) {
    }
    char line[512];
    std::snprintf(line, sizeof(line), "%s: %s dropped an exception: %s\n", component, where, what);
    wchar_t wide[512];
    if (::MultiByteToWideChar(CP_UTF8, 0, line, -1, wide, 512) > 0) ::OutputDebugStringW(wide);
}
