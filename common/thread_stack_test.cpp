#include "common/thread_stack.h"

#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>

namespace {

// Whether the page at `address` is in the working set; nullopt when that cannot be told.
std::optional<bool> Resident(const void* address) {
    PSAPI_WORKING_SET_EX_INFORMATION info{};
    info.VirtualAddress = const_cast<void*>(address);
    if (!::QueryWorkingSetEx(::GetCurrentProcess(), &info, sizeof(info))) return std::nullopt;
    return info.VirtualAttributes.Valid != 0;
}

// Uses `bytes` of stack below the caller, written and read back.
__attribute__((noinline)) std::uint32_t Deep(std::size_t bytes) {
    volatile std::uint8_t block[16 * 1024];
    std::memset(const_cast<std::uint8_t*>(block), 0x5a, sizeof(block));
    std::uint32_t sum = block[0] + block[sizeof(block) - 1];
    if (bytes > sizeof(block)) sum += Deep(bytes - sizeof(block));
    return sum;
}

struct Seen {
    std::optional<bool> residentBefore;
    std::optional<bool> residentAfter;
    std::optional<bool> residentNearFrame;
    std::uint32_t deep = 0;
};

__attribute__((noinline)) void Look(Seen& seen) {
    volatile char here = 0;
    const auto frame = reinterpret_cast<std::uintptr_t>(&here);
    // Well below the frame, and the page just below it.
    const auto below = reinterpret_cast<const void*>((frame - 512 * 1024) & ~std::uintptr_t{4095});
    const auto justBelow = reinterpret_cast<const void*>((frame & ~std::uintptr_t{4095}) - 4096);
    seen.residentBefore = Resident(below);
    ReleaseUnusedStack();
    seen.residentAfter = Resident(below);
    seen.residentNearFrame = Resident(justBelow);
    // The stack grows into the released pages again.
    seen.deep = Deep(768 * 1024);
    static_cast<void>(here);
}

TEST(ThreadStackTest, ANewThreadGivesBackTheStackBelowItsFrameAndStillGrowsIntoIt) {
    Seen seen;
    std::thread([&] { Look(seen); }).join();
    // Wine makes the top of a new thread's stack resident from its start; the test shows the
    // release where that holds.
    ASSERT_TRUE(seen.residentBefore && seen.residentAfter && seen.residentNearFrame);
    if (!*seen.residentBefore) GTEST_SKIP() << "a new thread's stack is not resident here";
    EXPECT_FALSE(*seen.residentAfter);
    EXPECT_TRUE(*seen.residentNearFrame);
    EXPECT_EQ(seen.deep, 48u * 0xb4u);
}

}  // namespace
