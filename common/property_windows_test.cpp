// The lookup of top-level windows by their property, on real windows under Wine.

#include "common/property_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

namespace {

// A name no other test process uses.
std::wstring PropertyName(const wchar_t* what) {
    return L"luau-test-" + std::wstring(what) + L"-" + std::to_wstring(::GetCurrentProcessId());
}

HWND MakeWindow() {
    return ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                             nullptr);
}

void Raise(HWND window) {
    ::SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

TEST(PropertyWindowsTest, EveryWindowThatCarriesThePropertyFromTheTop) {
    const std::wstring property = PropertyName(L"carried");
    const HWND first = MakeWindow();
    const HWND plain = MakeWindow();
    const HWND second = MakeWindow();
    const HWND gone = MakeWindow();
    ASSERT_TRUE(first && plain && second && gone);
    for (const HWND window : {first, second, gone}) {
        ::SetPropW(window, property.c_str(), reinterpret_cast<HANDLE>(1));
    }
    ::DestroyWindow(gone);

    Raise(first);
    EXPECT_EQ(FindPropertyWindows(property.c_str()), (std::vector<HWND>{first, second}));
    Raise(second);
    EXPECT_EQ(FindPropertyWindows(property.c_str()), (std::vector<HWND>{second, first}));
    EXPECT_TRUE(FindPropertyWindows(PropertyName(L"none").c_str()).empty());
    for (const HWND window : {first, plain, second}) ::DestroyWindow(window);
}

// Windows come and go above the one looked for while it is looked for: it is found every time.
TEST(PropertyWindowsTest, FoundWhileWindowsAboveItComeAndGo) {
    const std::wstring property = PropertyName(L"churn");
    const HWND target = MakeWindow();
    ASSERT_TRUE(target);
    ::SetPropW(target, property.c_str(), reinterpret_cast<HANDLE>(1));
    std::atomic<bool> stop{false};
    std::atomic<int> made{0};
    // Windows belong to the thread that makes them, which alone destroys them.
    std::thread churn([&] {
        while (!stop) {
            HWND windows[16] = {};
            for (HWND& window : windows) window = MakeWindow();
            for (HWND& window : windows) ::DestroyWindow(window);
            ++made;
        }
    });
    while (made == 0) std::this_thread::yield();
    int missed = 0;
    constexpr int kLookups = 400;
    for (int i = 0; i < kLookups; ++i) {
        if (FindPropertyWindows(property.c_str()) != std::vector<HWND>{target}) ++missed;
    }
    stop = true;
    churn.join();
    EXPECT_EQ(missed, 0) << "of " << kLookups << " lookups, while " << made
                         << " rounds of windows came and went";
    ::DestroyWindow(target);
}

}  // namespace
