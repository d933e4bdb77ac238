#pragma once
// Removing a folder tree where the user's own programs can plant links (the work directory in
// the temporary folder, the client's cache in the application data) while we run elevated.

#include <string>

#include "common/link_guard.h"

// Removes `folder` with everything below it and returns true when it is gone. A junction or
// symbolic link met anywhere (the folder itself included) is removed as the link itself where
// the system allows, never descended into or deleted through; every entry is opened without
// following a link, checked to be reached as itself before anything is done with it, and deleted
// through that handle. What cannot be removed (in use, a link that cannot be told from its
// target) stays, and so do the folders above it. The stack it takes does not grow with the
// tree's depth.
bool RemoveTreeNoFollow(const std::wstring& folder);

// Removes everything in the held folder as RemoveTreeNoFollow removes a tree, and keeps the
// folder itself, held all along, so that nobody can swap it for a link while it is emptied.
// True when it is empty.
bool EmptyHeldFolder(const HeldFolder& folder);
