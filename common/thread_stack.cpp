#include "common/thread_stack.h"

#include <windows.h>

namespace {

// Left in place below the caller's frame: what this function and the calls right after it use.
constexpr UINT_PTR kMarginBytes = 16 * 1024;

}  // namespace

__attribute__((noinline)) void ReleaseUnusedStack() {
    SYSTEM_INFO system{};
    ::GetSystemInfo(&system);
    const UINT_PTR page = system.dwPageSize != 0 ? system.dwPageSize : 4096;
    volatile char here = 0;
    const UINT_PTR frame = reinterpret_cast<UINT_PTR>(&here);
    if (frame < kMarginBytes) return;
    const UINT_PTR high = (frame - kMarginBytes) & ~(page - 1);
    MEMORY_BASIC_INFORMATION info{};
    if (::VirtualQuery(reinterpret_cast<const void*>(frame), &info, sizeof(info)) == 0) return;
    // The stack's regions from the bottom of its reservation up (reserved, guard, committed):
    // only a committed run that reaches up to the frame is the stack's used part. Windows
    // commits a stack as it grows, so there is little or nothing below the frame there.
    auto at = reinterpret_cast<UINT_PTR>(info.AllocationBase);
    while (at < high) {
        if (::VirtualQuery(reinterpret_cast<const void*>(at), &info, sizeof(info)) == 0) return;
        const UINT_PTR end = at + info.RegionSize;
        if (end >= high) {
            const DWORD access = info.Protect & ~(PAGE_GUARD | PAGE_NOCACHE | PAGE_WRITECOMBINE);
            if (info.State == MEM_COMMIT && (info.Protect & PAGE_GUARD) == 0 &&
                access == PAGE_READWRITE) {
                // Their contents are dropped; they stay committed, and come back as zero pages
                // when the stack grows into them again.
                ::VirtualAlloc(reinterpret_cast<void*>(at), high - at, MEM_RESET, PAGE_READWRITE);
            }
            return;
        }
        at = end;
    }
}
