#pragma once
// A function of a DLL found by name at run time: for libraries bound late and for functions that
// older systems lack.

#include <windows.h>

// Null when the module or the function is missing.
template <typename Fn>
Fn BindFunction(HMODULE module, const char* name) {
    if (!module) return nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}
