/*
 * EnumWindows hands each top-level window to a callback, which gathers the matches in a record
 * reached through LPARAM.
 */
#include "common/property_windows.h"

#include <utility>

namespace {

struct Search {
    const wchar_t* property;
    std::vector<HWND> found;
};

BOOL CALLBACK TakeIfCarried(HWND window, LPARAM parameter) noexcept {
    auto& search = *reinterpret_cast<Search*>(parameter);
    // An exception must not unwind into the system code that makes this call.
    try {
        if (::GetPropW(window, search.property)) search.found.push_back(window);
        return TRUE;
    } catch (...) {
        // Out of memory: what was found so far.
        return FALSE;
    }
}

}  // namespace

std::vector<HWND> FindPropertyWindows(const wchar_t* property) {
    Search search{property, {}};
    ::EnumWindows(&TakeIfCarried, reinterpret_cast<LPARAM>(&search));
    return std::move(search.found);
}
