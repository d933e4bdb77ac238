#include "ui/thread_base.h"

#include <process.h>

#include "common/debug_trace.h"
#include "common/thread_stack.h"

void CThreadBase::Run() {
    if (!running_) return;
    if (target_) target_->Run();
    running_ = false;
}

bool CThreadBase::Start() {
    if (running_) return true;
    // Set before the thread exists, so a body that starts at once already sees it.
    running_ = true;
    const auto handle = reinterpret_cast<HANDLE>(
        ::_beginthreadex(nullptr, 0, &CThreadBase::ThreadEntry, this, 0, &threadId_));
    thread_.reset(handle);
    if (!handle) running_ = false;
    return handle != nullptr;
}

unsigned __stdcall CThreadBase::ThreadEntry(void* self) noexcept {
    ReleaseUnusedStack();
    try {
        static_cast<CThreadBase*>(self)->Run();
    } catch (...) {
        // A thread entry never lets an exception out.
        TraceDroppedException("LuAutoUpdate", "CThreadBase::ThreadEntry");
    }
    return 0;
}
