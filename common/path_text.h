#pragma once
// Path texts, built without asking the system: free of Win32, so that the native build reaches
// them too.

#include <string>
#include <string_view>

// The path of `name` in `folder`, whether or not the folder's path ends in a backslash (a
// drive's root keeps its own: "C:\"); `name` alone for an empty folder.
std::wstring JoinPath(std::wstring_view folder, std::wstring_view name);
