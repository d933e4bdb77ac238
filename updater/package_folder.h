#pragma once
// The package folder P into which a verified archive is unpacked. It lies in the user's
// temporary folder, where the user's own programs can change things while the updater runs
// elevated; so the updater makes it itself with permissions that let only Administrators and
// SYSTEM write (the user keeps read; whatever is extracted into it inherits that), and holds it
// from that very moment, without delete sharing, so that it can be neither renamed nor replaced
// until its files are installed.

#include <optional>
#include <string>

#include "common/link_guard.h"

// The folder's security descriptor as SDDL: a protected DACL (nothing inherited from the
// temporary folder) whose entries pass to every file and folder below. Full control for SYSTEM
// and Administrators, read and execute for the owner (so an owner who is the user cannot
// rewrite the DACL) and for the user who runs the updater. Empty when the user cannot be known.
std::wstring PackageFolderSddl();

// Makes the folder at `path` with that descriptor and holds it (common/link_guard.h
// CreateHeldFolder); nullopt when anything stands under the name or the folder cannot be made.
std::optional<HeldFolder> CreatePackageFolder(const std::wstring& path);
