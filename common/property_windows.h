#pragma once
// Finding the top-level windows of any process by a window property they carry (the updater's
// instance, the running client).

#include <windows.h>

#include <vector>

// Every top-level window on this desktop for which GetPropW(window, property) is not null, in
// z-order from the top. The system lists them (EnumWindows) as they stand when asked: a walk of
// its own from window to window could meet a window destroyed meanwhile, or go round in a loop
// when the z-order changes under it.
std::vector<HWND> FindPropertyWindows(const wchar_t* property);
