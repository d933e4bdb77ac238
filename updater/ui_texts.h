#pragma once
// The texts the updater shows when the UI package cannot give one (no package loaded, or a
// package without the key): built-in English texts of the same meaning as the English package's.
// Free of Win32.

#include <string_view>

// The built-in text of a language key; empty for a key the updater does not show.
std::wstring_view BuiltInText(std::wstring_view key);
