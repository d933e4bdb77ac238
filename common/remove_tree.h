#pragma once
// Removing a folder tree where the user's own programs can plant links (the work directory in
// the temporary folder, the client's cache in the application data) while we run elevated.

#include <string>

// Removes `folder` with everything below it and returns true when it is gone. A junction or
// symbolic link met anywhere (the folder itself included) is removed as the link itself where
// the system allows, never descended into or deleted through; every entry is opened without
// following a link, checked to be reached as itself, and deleted through that handle. What
// cannot be removed (in use, a link that cannot be told from its target) stays, and so do the
// folders above it.
bool RemoveTreeNoFollow(const std::wstring& folder);
