#include "common/work_dir.h"

#include <shlobj.h>

#include <optional>

#include "common/paths.h"

namespace {
std::optional<HeldFolder> g_held;
}  // namespace

const HeldFolder* HoldWorkDir(bool create) {
    if (g_held) return &*g_held;
    const std::wstring path = GetWorkDir();
    if (path.empty()) return nullptr;
    // The outcome does not matter: the hold below tells whether a plain folder is there.
    if (create) ::SHCreateDirectoryExW(nullptr, path.c_str(), nullptr);
    g_held = HoldPlainFolder(path);
    return g_held ? &*g_held : nullptr;
}

void ReleaseWorkDir() { g_held.reset(); }
