#include "ui/ui_root.h"

#include <atomic>

namespace {
// Set on the main thread before the worker starts; atomic so that no reader ever sees a torn or
// stale value.
std::atomic<IUIRoot*> g_uiRoot{nullptr};
}  // namespace

IUIRoot* GetUiRoot() { return g_uiRoot.load(); }
void SetUiRoot(IUIRoot* root) { g_uiRoot.store(root); }
