// LuAutoUpdate.exe as a process: what it does with its command line, with another updater or
// the assistant running, with the install language of the client, and without its UI package.

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/client_contract.h"
#include "common/params.h"
#include "common/paths.h"
#include "common/process_lookup.h"
#include "common/unique_handle.h"
#include "http/http_test_support.h"
#include "testing/test_support.h"
#include "testing/update_test_support.h"
#include "ui/window_base.h"
#include "updater/startup.h"
#include "updater/ui_texts.h"

namespace {

using luau_test::ChildProcess;
using luau_test::ReadFileBytes;
using luau_test::WaitUntil;
using luau_test::WriteFileBytes;

constexpr DWORD kRunLimitMs = 20000;
constexpr DWORD kEndWithinMs = 5000;

// A top-level window of the process: its main window (by the property), or a visible window of
// that class.
HWND WindowOf(const ChildProcess& process, const wchar_t* className = nullptr) {
    return luau_test::FindProcessWindow(process, className, kUpdaterInstanceName);
}

HWND WaitForWindow(const ChildProcess& process, const wchar_t* className = nullptr) {
    return luau_test::WaitForProcessWindow(process, className, kRunLimitMs, kUpdaterInstanceName);
}

std::wstring TitleOf(HWND window) { return luau_test::WindowTextOf(window); }
std::wstring ControlTexts(HWND window) { return luau_test::ControlTextsOf(window); }

// A window of this process, shown and made the foreground one.
HWND ForegroundWindowOfOurOwn() {
    static const ATOM atom = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = ::DefWindowProcW;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = L"UpdaterProcessTestWindow";
        return ::RegisterClassExW(&wc);
    }();
    EXPECT_NE(atom, 0);
    const HWND window =
        ::CreateWindowExW(0, L"UpdaterProcessTestWindow", L"test", WS_OVERLAPPEDWINDOW, 50, 50, 300,
                          200, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    ::ShowWindow(window, SW_SHOW);
    ::SetForegroundWindow(window);
    return window;
}

bool UpdaterNameIsHeld() {
    UniqueHandle probe(::OpenSemaphoreW(SYNCHRONIZE, FALSE, kUpdaterInstanceName));
    return probe.is_valid();
}

class UpdaterProcessTest : public testing::Test {
  protected:
    static ChildProcess Start(const std::wstring& arguments,
                              const std::wstring& folder = luau_test::BinDir()) {
        return ChildProcess::Start(folder + kUpdaterExeName, arguments);
    }
    static std::wstring WorkDir() { return GetWorkDir(); }
};

TEST_F(UpdaterProcessTest, EmptyCommandLineDoesNothing) {
    ChildProcess updater = Start(L"");
    EXPECT_EQ(updater.Wait(kRunLimitMs), 0u);
    EXPECT_FALSE(UpdaterNameIsHeld());
    EXPECT_FALSE(luau_test::PathExists(WorkDir()));
}

TEST_F(UpdaterProcessTest, NoOrHostileVersionTouchesNothing) {
    // What an earlier run left, which a run must neither read into nor change, and a server
    // that must hear nothing.
    const std::string settings =
        "[LUUPDATE]\r\nVERSION=0.9\r\nDOWNLOAD_TYPE=4\r\nINSTALL_TYPE=7\r\n";
    WriteFileBytes(WorkDir() + L"Upgrade.ini", settings);
    WriteFileBytes(WorkDir() + L"LuAutoUpdate_0.9", "package");
    http_test::ScriptedServer server(R"({"default": {"body": "package"}})");
    // A download would wipe the work directory first; an install writes INSTALL_TYPE.
    const std::wstring rest = L" /DOWNLOAD_TYPE=1 /INSTALL_TYPE=1 /DOWNLOAD_MODE=0 /UPGRADE_URL=" +
                              server.Url(L"/package") + L" /UPGRADE_COMPLETE_URL=" +
                              server.Url(L"/done");
    const std::wstring longest(kMaxVersionChars, L'7');
    const std::wstring cases[] = {
        rest.substr(1),
        L"/VERSION=" + rest,
        L"/VERSION=..\\..\\Windows" + rest,
        L"/VERSION=..",
        L"/VERSION=a/b" + rest,
        L"/VERSION=C:x" + rest,
        L"/VERSION=1:stream" + rest,
        L"/VERSION=1\t2" + rest,
        L"/VERSION=1*" + rest,
        L"/VERSION=" + longest + L"7" + rest,
        // Command lines near the system's limit of 32,767 characters.
        L"/VERSION=" + std::wstring(32000, L'1') + rest,
        L"/VERSION=" +
            [] {
                std::wstring up;
                while (up.size() < 32000) up += L"..\\";
                return up;
            }() +
            rest,
        [] {
            std::wstring slashes;
            while (slashes.size() < 32000) slashes += L" /";
            return slashes;
        }(),
    };
    for (const std::wstring& line : cases) {
        SCOPED_TRACE(luau_test::Narrow(line));
        ChildProcess updater = Start(line);
        EXPECT_EQ(updater.Wait(kRunLimitMs), 0u);
        EXPECT_EQ(ReadFileBytes(WorkDir() + L"LuAutoUpdate_0.9"), "package");
        EXPECT_EQ(ReadFileBytes(WorkDir() + L"Upgrade.ini"), settings);
    }
    EXPECT_TRUE(server.Requests().empty());

    // The control: the longest usable version runs (no download asked for) and records
    // INSTALL_TYPE 0.
    ChildProcess usable = Start(L"/VERSION=" + longest + L" /DOWNLOAD_TYPE=4 /INSTALL_TYPE=0");
    EXPECT_EQ(usable.Wait(kRunLimitMs), 0u);
    EXPECT_EQ(ReadFileBytes(WorkDir() + L"Upgrade.ini"),
              "[LUUPDATE]\r\nVERSION=0.9\r\nDOWNLOAD_TYPE=4\r\nINSTALL_TYPE=0\r\n");
    EXPECT_EQ(ReadFileBytes(WorkDir() + L"LuAutoUpdate_0.9"), "package");
}

TEST_F(UpdaterProcessTest, SecondUpdaterBringsTheFirstForwardAndEnds) {
    // The first shows a box over its hidden window and waits for the user.
    ChildProcess first = Start(L"/VERSION=1.0 /DOWNLOAD_TYPE=5");
    const HWND box = WaitForWindow(first, kModalClassName);
    ASSERT_NE(box, nullptr);
    const HWND main = WindowOf(first);
    ASSERT_NE(main, nullptr);
    EXPECT_FALSE(::IsWindowVisible(main));
    ForegroundWindowOfOurOwn();

    // Other tests of the prefix may take the foreground afterwards: what counts is that the
    // box took it.
    ChildProcess second = Start(L"/VERSION=1.0 /DOWNLOAD_TYPE=5");
    bool boxForward = false;
    const ULONGLONG deadline = ::GetTickCount64() + kRunLimitMs;
    while (!second.Wait(1) && ::GetTickCount64() < deadline) {
        boxForward = boxForward || ::GetForegroundWindow() == box;
    }
    EXPECT_EQ(second.Wait(0), 0u);
    WaitUntil([&] { return boxForward = boxForward || ::GetForegroundWindow() == box; }, 500, 1);
    EXPECT_TRUE(boxForward) << "the first one's box, its last active popup";
    // The second has ended, and by its own account only brought the first forward: nothing of
    // it is still on its way to end the first.
    EXPECT_TRUE(
        luau_test::Logged("another updater runs: its window is brought forward and this one ends"));
    EXPECT_FALSE(first.Wait(0)) << "the first one goes on";
    EXPECT_TRUE(::IsWindowVisible(box)) << "and still asks";
    ::PostMessageW(box, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_EQ(first.Wait(kRunLimitMs), 0u);
}

TEST_F(UpdaterProcessTest, WhileTheAssistantHoldsTheNameItEndsAndActivatesNothing) {
    UniqueHandle assistant(::CreateSemaphoreW(nullptr, 1, 1, kUpdaterInstanceName));
    ASSERT_NE(::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    ChildProcess updater = Start(L"/VERSION=1.0 /DOWNLOAD_TYPE=5 /INSTALL_TYPE=4");
    bool windowShown = false;
    while (!updater.Wait(5))
        windowShown = windowShown || WindowOf(updater, L"Quenlo") || WindowOf(updater, L"#32770") ||
                      WindowOf(updater);
    EXPECT_EQ(updater.Wait(0), 0u);
    EXPECT_FALSE(windowShown) << "no window made, none activated";
    EXPECT_FALSE(luau_test::PathExists(WorkDir())) << "no settings written";
}

// How a run is ended from outside: the window closed, or the end posted as the cancel button
// does.
class EndDuringABox : public UpdaterProcessTest, public testing::WithParamInterface<UINT> {};

TEST_P(EndDuringABox, EndsWithinSeconds) {
    ChildProcess updater = Start(L"/VERSION=1.0 /DOWNLOAD_TYPE=5");
    ASSERT_NE(WaitForWindow(updater, kModalClassName), nullptr);
    const HWND main = WindowOf(updater);
    ASSERT_NE(main, nullptr);
    const ULONGLONG start = ::GetTickCount64();
    ::PostMessageW(main, GetParam(), 0, 0);
    EXPECT_EQ(updater.Wait(kRunLimitMs), 0u);
    EXPECT_LT(::GetTickCount64() - start, kEndWithinMs);
    EXPECT_FALSE(UpdaterNameIsHeld());
}

INSTANTIATE_TEST_SUITE_P(Ends, EndDuringABox, testing::Values(WM_CLOSE, WM_DESTROY),
                         [](const testing::TestParamInfo<UINT>& info) {
                             return std::string(info.param == WM_CLOSE ? "WindowClosed"
                                                                       : "EndPosted");
                         });

TEST_F(UpdaterProcessTest, WithoutTheUiPackageBoxesAreTheSystemsInEnglish) {
    const std::wstring folder = luau_test::ScratchDir() + L"NoPackage\\";
    luau_test::CopyProgram(kUpdaterExeName, folder);
    luau_test::CopyProgram(L"Skorrin.dll", folder);

    ChildProcess updater = Start(L"/VERSION=1.0 /DOWNLOAD_TYPE=5", folder);
    const HWND box = WaitForWindow(updater, L"#32770");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(TitleOf(box), BuiltInText(L"msgtip_tip_title"));
    EXPECT_NE(ControlTexts(box).find(BuiltInText(L"msgtip_tip_newversion")), std::wstring::npos)
        << luau_test::Narrow(ControlTexts(box));
    ::PostMessageW(box, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(updater.Wait(kRunLimitMs), 0u);

    // A run without boxes works as with the package (here one that finds nothing to download).
    ChildProcess silent = Start(L"/VERSION=1.0 /DOWNLOAD_TYPE=4 /INSTALL_TYPE=4", folder);
    EXPECT_EQ(silent.Wait(kRunLimitMs), 0u);
    EXPECT_EQ(ReadFileBytes(WorkDir() + L"Upgrade.ini"), "[LUUPDATE]\r\nINSTALL_TYPE=2\r\n");
}

// INSTALL_TYPE 3 asks whether to restart the client: "No" records the offer and starts nothing,
// "Yes" starts the client when it does not run. (The system box here: no UI package.)
TEST_F(UpdaterProcessTest, RestartOfferRecordsAndStartsTheClientOnYes) {
    const std::wstring folder = luau_test::ScratchDir() + L"Offer\\";
    luau_test::CopyProgram(kUpdaterExeName, folder);
    luau_test::CopyProgram(L"Skorrin.dll", folder);
    luau_test::CopyProgram(kClientExeName, folder);
    const std::wstring log = folder + L"client.log";
    for (const int answer : {IDNO, IDYES}) {
        SCOPED_TRACE(answer == IDYES ? "yes" : "no");
        const luau_test::ClientMark mark =
            luau_test::MarkClientStarts(folder.substr(0, folder.size() - 1));
        ChildProcess updater = Start(L"/VERSION=1.0 /DOWNLOAD_TYPE=4 /INSTALL_TYPE=3", folder);
        const HWND box = WaitForWindow(updater, L"#32770");
        ASSERT_NE(box, nullptr);
        EXPECT_NE(ControlTexts(box).find(BuiltInText(L"msgtip_tip_restart")), std::wstring::npos);
        ::PostMessageW(box, WM_COMMAND, static_cast<WPARAM>(answer), 0);
        EXPECT_EQ(updater.Wait(kRunLimitMs), 0u);
        EXPECT_EQ(ReadFileBytes(WorkDir() + L"Upgrade.ini"), "[LUUPDATE]\r\nINSTALL_TYPE=1\r\n");
        // The updater has ended: every start of the client it made is in the run log.
        EXPECT_EQ(luau_test::ClientStartsSince(mark, 0, kRunLimitMs), answer == IDYES ? 1 : 0);
        if (answer == IDNO) {
            EXPECT_FALSE(luau_test::PathExists(log)) << "no client started";
        }
    }
    luau_test::StopEveryProcessOf(folder + kClientExeName);
}

TEST_F(UpdaterProcessTest, TheWorkDirectoryIsHeldWhileTheUpdaterRuns) {
    // INSTALL_TYPE 3 writes the settings, then waits in its box.
    ChildProcess updater = Start(L"/VERSION=1.0 /DOWNLOAD_TYPE=4 /INSTALL_TYPE=3");
    const HWND box = WaitForWindow(updater, kModalClassName);
    ASSERT_NE(box, nullptr);
    const std::wstring dir = WorkDir().substr(0, WorkDir().size() - 1);
    // Nobody can swap it for a link meanwhile: it cannot be renamed or removed.
    EXPECT_FALSE(::MoveFileExW(dir.c_str(), (dir + L"-moved").c_str(), 0));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    ::PostMessageW(box, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_EQ(updater.Wait(kRunLimitMs), 0u);
    EXPECT_TRUE(::MoveFileExW(dir.c_str(), (dir + L"-moved").c_str(), 0)) << "let go at the end";
}

// A registry value as it is stored: its type and its bytes, whatever they are.
struct RegistryValue {
    DWORD type = REG_SZ;
    std::string bytes;
};

// Text as REG_SZ stores it, with its terminating zero.
RegistryValue TextValue(std::wstring_view text) {
    std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
    return {REG_SZ, bytes.append(sizeof(wchar_t), '\0')};
}

// The client's "Install Language" in HKEY_LOCAL_MACHINE (as 32-bit programs see it), set while
// the holder lives; what was there before comes back.
class ScopedInstallLanguage {
  public:
    explicit ScopedInstallLanguage(const std::optional<std::wstring>& value)
        : ScopedInstallLanguage(value ? std::optional(TextValue(*value)) : std::nullopt, 0) {}
    explicit ScopedInstallLanguage(const RegistryValue& value)
        : ScopedInstallLanguage(std::optional(value), 0) {}
    ScopedInstallLanguage(const ScopedInstallLanguage&) = delete;
    ScopedInstallLanguage& operator=(const ScopedInstallLanguage&) = delete;
    ~ScopedInstallLanguage() {
        if (!keyExisted_) {
            ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kClientUninstallKey, KEY_WOW64_32KEY, 0);
            return;
        }
        if (!previous_) {
            Clear();
            return;
        }
        UniqueHkey key;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClientUninstallKey, 0, KEY_WRITE | KEY_WOW64_32KEY,
                            key.put()) == ERROR_SUCCESS) {
            Set(key.get(), *previous_);
        }
    }

  private:
    ScopedInstallLanguage(const std::optional<RegistryValue>& value, int) {
        UniqueHkey probe;
        keyExisted_ = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClientUninstallKey, 0,
                                      KEY_READ | KEY_WOW64_32KEY, probe.put()) == ERROR_SUCCESS;
        if (keyExisted_) {
            DWORD size = 0;
            DWORD type = 0;
            if (::RegQueryValueExW(probe.get(), kInstallLanguageValue, nullptr, &type, nullptr,
                                   &size) == ERROR_SUCCESS) {
                RegistryValue old{type, std::string(size, '\0')};
                if (::RegQueryValueExW(probe.get(), kInstallLanguageValue, nullptr, &type,
                                       reinterpret_cast<BYTE*>(old.bytes.data()),
                                       &size) == ERROR_SUCCESS) {
                    old.bytes.resize(size);
                    previous_ = std::move(old);
                }
            }
        }
        if (!value) {
            Clear();
            return;
        }
        UniqueHkey key;
        EXPECT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kClientUninstallKey, 0, nullptr, 0,
                                    KEY_WRITE | KEY_WOW64_32KEY, nullptr, key.put(), nullptr),
                  ERROR_SUCCESS);
        Set(key.get(), *value);
    }

    static void Set(HKEY key, const RegistryValue& value) {
        EXPECT_EQ(::RegSetValueExW(key, kInstallLanguageValue, 0, value.type,
                                   reinterpret_cast<const BYTE*>(value.bytes.data()),
                                   static_cast<DWORD>(value.bytes.size())),
                  ERROR_SUCCESS);
    }
    static void Clear() {
        UniqueHkey key;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClientUninstallKey, 0, KEY_WRITE | KEY_WOW64_32KEY,
                            key.put()) == ERROR_SUCCESS) {
            ::RegDeleteValueW(key.get(), kInstallLanguageValue);
        }
    }

    bool keyExisted_ = false;
    std::optional<RegistryValue> previous_;
};

TEST_F(UpdaterProcessTest, InstallLanguageChoosesThePackage) {
    const struct {
        std::optional<std::wstring> value;
        int language;
        const wchar_t* suffix;
    } cases[] = {
        {L"1033", 1033, L"_en"},
        {L"2052", 2052, L""},
        {L"1033x", 1033, L"_en"},
        {L"abc", 0, L""},
        {std::nullopt, 2052, L""},
        {L"  1033", 1033, L"_en"},
        {L"", 0, L""},
        {std::wstring(150, L'1'), 2052, L""},  // over 200 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? luau_test::Narrow(*c.value) : "absent");
        ScopedInstallLanguage language(c.value);
        EXPECT_EQ(GetUiLanguage(), c.language);
        EXPECT_STREQ(UiSuffixFor(GetUiLanguage()), c.suffix);
    }
    // Hostile values: any type, any bytes, no terminating zero, an odd length, out of range.
    const auto utf16 = [](std::wstring_view text) {
        return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    };
    const struct {
        const char* name;
        RegistryValue value;
        int language;
    } hostile[] = {
        {"binary text without a zero", {REG_BINARY, utf16(L"1033")}, 1033},
        {"an odd byte count", {REG_BINARY, utf16(L"1033") + "\x01"}, 1033},
        {"text without a zero", {REG_SZ, utf16(L"1033")}, 1033},
        {"200 bytes, no zero", {REG_BINARY, utf16(L"1033" + std::wstring(96, L'x'))}, 1033},
        {"201 bytes", {REG_BINARY, utf16(L"1033" + std::wstring(96, L'x')) + "7"}, 2052},
        {"64 KiB", {REG_SZ, utf16(std::wstring(32768, L'1'))}, 2052},
        {"negative", TextValue(L"-1033"), -1033},
        {"past the 32-bit range", TextValue(L"99999999999999999999"), 2147483647},
        {"below it", TextValue(L"-99999999999999999999"), -2147483647 - 1},
        {"a number as REG_DWORD", {REG_DWORD, std::string("\x09\x04\0\0", 4)}, 0},
        {"REG_MULTI_SZ",
         {REG_MULTI_SZ, utf16(std::wstring(L"1033\0"
                                           L"2052\0\0",
                                           11))},
         1033},
        {"a zero inside",
         {REG_SZ, utf16(std::wstring(L"2052\0"
                                     L"1033",
                                     9))},
         2052},
        {"no bytes", {REG_BINARY, ""}, 0},
        {"all bits set", {REG_BINARY, std::string(64, '\xFF')}, 0},
        {"control characters", {REG_BINARY, utf16(L"\x01\x02\r\n")}, 0},
    };
    for (const auto& c : hostile) {
        SCOPED_TRACE(c.name);
        ScopedInstallLanguage language(c.value);
        EXPECT_EQ(GetUiLanguage(), c.language);
        EXPECT_STREQ(UiSuffixFor(GetUiLanguage()), c.language == 1033 ? L"_en" : L"");
    }
    {
        // A key that is there without the value.
        ScopedInstallLanguage language(L"1033");
        ScopedInstallLanguage without(std::nullopt);
        EXPECT_EQ(GetUiLanguage(), 2052);
    }
}

TEST_F(UpdaterProcessTest, TheBoxOfARunIsInTheInstallLanguage) {
    const wchar_t* const english = L"Velquist-Dureza Update";
    const wchar_t* const chinese = L"Velquist-Dureza \u66f4\u65b0";
    const struct {
        const char* name;
        RegistryValue value;
        const wchar_t* title;
    } cases[] = {
        {"1033", TextValue(L"1033"), english},
        {"2052", TextValue(L"2052"), chinese},
        // Hostile values choose the default package.
        {"negative", TextValue(L"-1033"), chinese},
        {"binary", {REG_BINARY, std::string(64, '\xFF')}, chinese},
        {"REG_DWORD", {REG_DWORD, std::string("\x09\x04\0\0", 4)}, chinese},
        {"64 KiB", TextValue(std::wstring(32767, L'1')), chinese},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedInstallLanguage language(c.value);
        ChildProcess updater = Start(L"/VERSION=1.0 /DOWNLOAD_TYPE=5");
        const HWND box = WaitForWindow(updater, kModalClassName);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(TitleOf(box), c.title);
        ::PostMessageW(box, WM_SYSCOMMAND, SC_CLOSE, 0);
        EXPECT_EQ(updater.Wait(kRunLimitMs), 0u);
    }
}

}  // namespace
