#pragma once
// The start of LuAutoUpdate.exe: whether it runs at all, one updater at a time, the interface
// language, the UI package, the main window and the message loop.

#include <windows.h>

#include <string>

#include "common/unique_handle.h"

class CMainFrame;

// The exit code when the main window cannot be made (no message loop is entered).
inline constexpr int kExitNoMainWindow = 1;

// The one open registry key the install language is read from.
class CRegistry {
  public:
    CRegistry() = default;
    virtual ~CRegistry() = default;

    // Opens the client's uninstall entry in HKEY_LOCAL_MACHINE as a 32-bit program sees it, with
    // no more access than reading a value needs (it works without administrator rights).
    bool OpenClientUninstallKey();

    // 1 and the value "Install Language" as text (its type ignored, its data taken as UTF-16, at
    // most 200 bytes), else 0.
    int ReadInstallLanguage(std::wstring& destination);

  private:
    UniqueHkey key_;
};

// The language id from the client's "Install Language" (its leading decimal digits); 2052 when
// it cannot be read.
int GetUiLanguage();

// The UI package's suffix for a language: "_en" for 1033, else "" (the default package).
const wchar_t* UiSuffixFor(int language);

// The first top-level window, in z-order, that carries the updater's property; null when none.
HWND FindUpdaterWindow();

// 0 when another updater (or the assistant) holds the single-instance name (its window, if any,
// is brought forward), 1 when the UI package is loaded, -1 when it is not (the run goes on with
// built-in texts and system boxes).
int PrepareInstance();

// Registers the window class and creates the hidden main window, which starts the run; false when
// the window cannot be made.
bool CreateMainWindow(CMainFrame& frame, HINSTANCE instance);

// The message loop until the quit message; its code.
int RunMessageLoop();

// The whole program, as wWinMain runs it.
int RunUpdater(HINSTANCE instance, const wchar_t* commandLine);
