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

struct Found {
    DWORD processId;
    const wchar_t* className;  // null: the window with the updater's property
    HWND window;
};

BOOL CALLBACK TakeWindow(HWND window, LPARAM parameter) {
    auto* found = reinterpret_cast<Found*>(parameter);
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    if (owner != found->processId) return TRUE;
    if (found->className) {
        wchar_t name[64] = {};
        ::GetClassNameW(window, name, 64);
        if (std::wstring(name) != found->className || !::IsWindowVisible(window)) return TRUE;
    } else if (!::GetPropW(window, kUpdaterInstanceName)) {
        return TRUE;
    }
    found->window = window;
    return FALSE;
}

// A top-level window of the process: its main window (by the property), or a visible window of
// that class.
HWND WindowOf(const ChildProcess& process, const wchar_t* className = nullptr) {
    Found found{process.id(), className, nullptr};
    ::EnumWindows(&TakeWindow, reinterpret_cast<LPARAM>(&found));
    return found.window;
}

HWND WaitForWindow(const ChildProcess& process, const wchar_t* className = nullptr) {
    HWND window = nullptr;
    WaitUntil([&] { return (window = WindowOf(process, className)) != nullptr; }, kRunLimitMs);
    return window;
}

std::wstring TitleOf(HWND window) {
    wchar_t text[256] = {};
    DWORD_PTR copied = 0;
    ::SendMessageTimeoutW(window, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG,
                          5000, &copied);
    return text;
}

BOOL CALLBACK CollectText(HWND child, LPARAM parameter) {
    *reinterpret_cast<std::wstring*>(parameter) += TitleOf(child) + L"\n";
    return TRUE;
}

// The texts of a window's controls (the system message box shows its text in one).
std::wstring ControlTexts(HWND window) {
    std::wstring texts;
    ::EnumChildWindows(window, &CollectText, reinterpret_cast<LPARAM>(&texts));
    return texts;
}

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
    EXPECT_FALSE(first.Wait(200)) << "the first one goes on";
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
        ChildProcess updater = Start(L"/VERSION=1.0 /DOWNLOAD_TYPE=4 /INSTALL_TYPE=3", folder);
        const HWND box = WaitForWindow(updater, L"#32770");
        ASSERT_NE(box, nullptr);
        EXPECT_NE(ControlTexts(box).find(BuiltInText(L"msgtip_tip_restart")), std::wstring::npos);
        ::PostMessageW(box, WM_COMMAND, static_cast<WPARAM>(answer), 0);
        EXPECT_EQ(updater.Wait(kRunLimitMs), 0u);
        EXPECT_EQ(ReadFileBytes(WorkDir() + L"Upgrade.ini"), "[LUUPDATE]\r\nINSTALL_TYPE=1\r\n");
        if (answer == IDNO) {
            ::Sleep(500);
            EXPECT_FALSE(luau_test::PathExists(log)) << "no client started";
        } else {
            EXPECT_TRUE(WaitUntil([&] { return luau_test::PathExists(log); }, kRunLimitMs));
        }
    }
    std::uint32_t client = 0;
    while (FindProcessByPath(folder + kClientExeName, client) == PROC_FOUND) {
        UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, client));
        if (!process) break;
        ::TerminateProcess(process.get(), 0);
        ::WaitForSingleObject(process.get(), 5000);
    }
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

// The client's "Install Language" in HKEY_LOCAL_MACHINE (as 32-bit programs see it), set while
// the holder lives; what was there before comes back.
class ScopedInstallLanguage {
  public:
    explicit ScopedInstallLanguage(const std::optional<std::wstring>& value) {
        UniqueHkey probe;
        keyExisted_ = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClientUninstallKey, 0,
                                      KEY_READ | KEY_WOW64_32KEY, probe.put()) == ERROR_SUCCESS;
        if (keyExisted_) {
            wchar_t old[256] = {};
            DWORD size = sizeof(old) - sizeof(wchar_t);
            DWORD type = 0;
            if (::RegQueryValueExW(probe.get(), kInstallLanguageValue, nullptr, &type,
                                   reinterpret_cast<BYTE*>(old), &size) == ERROR_SUCCESS) {
                previous_ = std::wstring(old);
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
    static void Set(HKEY key, const std::wstring& value) {
        ::RegSetValueExW(key, kInstallLanguageValue, 0, REG_SZ,
                         reinterpret_cast<const BYTE*>(value.c_str()),
                         static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    static void Clear() {
        UniqueHkey key;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClientUninstallKey, 0, KEY_WRITE | KEY_WOW64_32KEY,
                            key.put()) == ERROR_SUCCESS) {
            ::RegDeleteValueW(key.get(), kInstallLanguageValue);
        }
    }

    bool keyExisted_ = false;
    std::optional<std::wstring> previous_;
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
    {
        // A key that is there without the value.
        ScopedInstallLanguage language(L"1033");
        ScopedInstallLanguage without(std::nullopt);
        EXPECT_EQ(GetUiLanguage(), 2052);
    }
}

TEST_F(UpdaterProcessTest, TheBoxOfARunIsInTheInstallLanguage) {
    const struct {
        const wchar_t* value;
        const wchar_t* title;
    } cases[] = {
        {L"1033", L"Velquist-Dureza Update"},
        {L"2052", L"Velquist-Dureza \u66f4\u65b0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(luau_test::Narrow(c.value));
        ScopedInstallLanguage language(std::wstring(c.value));
        ChildProcess updater = Start(L"/VERSION=1.0 /DOWNLOAD_TYPE=5");
        const HWND box = WaitForWindow(updater, kModalClassName);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(TitleOf(box), c.title);
        ::PostMessageW(box, WM_SYSCOMMAND, SC_CLOSE, 0);
        EXPECT_EQ(updater.Wait(kRunLimitMs), 0u);
    }
}

}  // namespace
