#pragma once
// The updater's skinned message box: the skin window "msgtip_window" of the UI package, run
// modally with the system message box's flags and answers (IDOK 1, IDCANCEL 2, IDRETRY 4,
// IDYES 6, IDNO 7, and IDCLOSE 8 for the skin's close control).

#include <windows.h>

#include <string>

#include "skorrin/skorrin.h"
#include "ui/window_base.h"

class UIMessageBox : public WindowBase {
  public:
    // Null texts count as empty. The flags' low four bits choose the buttons, the next four the
    // icon, as for MessageBoxW.
    UIMessageBox(HWND owner, const wchar_t* message, const wchar_t* title, UINT flags);

    LRESULT HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;

  private:
    // False when the skin lacks the box window, its text or its buttons.
    bool Build(HWND window);
    LRESULT OnFirstButton(IUIPlugin* element, int value1, int value2);
    LRESULT OnSecondButton(IUIPlugin* element, int value1, int value2);
    LRESULT OnClose(IUIPlugin* element, int value1, int value2);

    static const NotifyMapEntry<UIMessageBox> kNotifyMap[3];

    HWND owner_;
    std::wstring message_;
    std::wstring title_;
    UINT flags_;
    int firstAnswer_ = 1;
    int secondAnswer_ = 2;
};

// Runs a box on the calling thread over `owner` (disabled meanwhile) with the UI root of
// GetUiRoot(); returns the answer, 1 when it was closed by the system close command, 0 when no
// window could be made or the UI package's skin cannot show the box (no box window, text or
// buttons).
int ShowMessageBox(const wchar_t* title, HWND owner, const wchar_t* message, UINT flags);
