/*
 * Joins folder and name as plain text, checking only the folder's last character.
 */
#include "common/path_text.h"

std::wstring JoinPath(std::wstring_view folder, std::wstring_view name) {
    std::wstring path(folder);
    if (!path.empty() && path.back() != L'\\') path.push_back(L'\\');
    path += name;
    return path;
}
