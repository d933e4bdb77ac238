/*
 * Runs a modal message box built from the UI skin and turns the user's action into an answer.
 * ShowMessageBox makes the box on the stack and DoModal runs it; WM_CREATE calls Build, which
 * attaches the skin, fills in texts, buttons and icon, and picks the two button answers from the
 * flags. Clicks arrive as WM_UINOTIFY and go through the notify map to a handler, while WM_ENDBOX
 * carries its answer in wParam; both end the run through EndModal. The UI root has to be set
 * before a box is run, or Build fails and the window is refused.
 */
#include "ui/message_box.h"

#include "ui/messages.h"
#include "ui/ui_root.h"

namespace {

constexpr wchar_t kSkinWindow[] = L"msgtip_window";
constexpr wchar_t kRichText[] = L"msgtip_control_richtext_text";
constexpr wchar_t kIcon[] = L"msgtip_control_button_messageboxpic";
constexpr wchar_t kFirstButton[] = L"msgtip_control_button_okbtn";
constexpr wchar_t kSecondButton[] = L"msgtip_control_button_cancelbtn";
constexpr wchar_t kClose[] = L"sysClose";

const wchar_t* ImageFor(UINT flags) {
    // Keeps only the icon bits: 0x15 gives 0x10, MB_ICONHAND, and so the warning image, while 0x45
    // gives 0x40 and the info image.
    const UINT icon = flags & 0xF0;
    return icon == MB_ICONHAND || icon == MB_ICONEXCLAMATION ? L"msgtip_image_icon_warning"
                                                             : L"msgtip_image_icon_info";
}

void SetCaption(IUIRoot* root, IUIPlugin* button, const wchar_t* key) {
    if (button) button->SetText(root->GetText(key));
}

}  // namespace

const NotifyMapEntry<UIMessageBox> UIMessageBox::kNotifyMap[3] = {
    {kFirstButton, UIN_CLICK, &UIMessageBox::OnFirstButton},
    {kSecondButton, UIN_CLICK, &UIMessageBox::OnSecondButton},
    {kClose, UIN_CLICK, &UIMessageBox::OnClose},
};

UIMessageBox::UIMessageBox(HWND owner, const wchar_t* message, const wchar_t* title, UINT flags)
    : owner_(owner),
      message_(message ? message : L""),
      title_(title ? title : L""),
      flags_(flags) {}

LRESULT UIMessageBox::HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE:
            // A box the skin cannot show is not made: the caller shows the system's instead.
            return Build(window) ? 0 : -1;
        case WM_DESTROY:
            return 0;
        case WM_UINOTIFY:
            return DispatchUINotify(*this, kNotifyMap, wParam, lParam);
        case WM_ENDBOX:
            return EndModal(window, static_cast<int>(wParam));
        default:
            return DefWindowProcW(window, message, wParam, lParam);
    }
}

bool UIMessageBox::Build(HWND window) {
    IUIRoot* root = GetUiRoot();
    if (!root || !WindowManager_Attach(root, window, kSkinWindow)) return false;

    // A box must show its text and let the user answer: a skin without those elements cannot
    // show it, and the elements it uses are shown and enabled whatever the skin says.
    IUIPlugin* text = GetPluginByName(window, kRichText);
    IUIPlugin* first = GetPluginByName(window, kFirstButton);
    IUIPlugin* second = GetPluginByName(window, kSecondButton);
    // The low four bits choose the buttons: 0x45 & 0x0F is 5, MB_RETRYCANCEL, so the skin must
    // have both buttons.
    const bool oneButton = (flags_ & 0x0F) == MB_OK;
    if (!text || !first || (!oneButton && !second)) return false;
    for (IUIPlugin* used : {text, first, oneButton ? nullptr : second}) {
        if (!used) continue;
        used->SetVisible(1);
        used->SetDisabled(0);
    }

    if (IUIPlugin* self = GetPluginByName(window, kSkinWindow)) self->SetText(title_.c_str());
    SetWindowTextW(window, title_.c_str());

    // An empty message becomes a single space, so the markup always has some text to lay out.
    const std::wstring body = message_.empty() ? L" " : message_;
    const std::wstring markup =
        L"<text ParagraphSpace=\"7\" Font=\"font_default\" Color=\"RGB(0,0,0)\">" + body;
    text->SetRichText(markup.c_str(), 1);

    IUIPlugin* icon = GetPluginByName(window, kIcon);
    const wchar_t* image = ImageFor(flags_);

    switch (flags_ & 0x0F) {
        case MB_OK:
            // firstAnswer_ keeps its initial 1, IDOK.
            SetCaption(root, first, L"msgtip_ok");
            // The one button takes the place of the second.
            first->SetLeft(-95);
            Plugin_Resize(first, 0);
            if (second) second->SetVisible(0);
            break;
        case MB_YESNO:
            SetCaption(root, first, L"msgtip_yes");
            SetCaption(root, second, L"msgtip_no");
            firstAnswer_ = IDYES;
            secondAnswer_ = IDNO;
            break;
        case MB_RETRYCANCEL:
            SetCaption(root, first, L"msgtip_retry");
            SetCaption(root, second, L"msgtip_cannel");
            firstAnswer_ = IDRETRY;
            secondAnswer_ = IDCANCEL;
            break;
        // MB_OKCANCEL and the values without a case of their own, such as 2, 3 and 6, show OK and
        // Cancel and keep the initial answers 1 and 2.
        default:
            SetCaption(root, first, L"msgtip_ok");
            SetCaption(root, second, L"msgtip_cannel");
            break;
    }

    // A text of 3 or 4 lines gets the taller area, placed higher.
    const int lines = text->GetLineCount();
    // Counted after SetRichText, since the count depends on the text. Five or more lines get the
    // same small area as one or two.
    const bool tall = lines == 3 || lines == 4;
    text->SetLeft(tall ? 105 : 106);
    text->SetTop(tall ? 68 : 92);
    text->SetHeight(tall ? 60 : 40);

    if (icon) icon->SetImage(image);
    Plugin_Resize(text, 0);
    if (icon) Plugin_Resize(icon, 0);
    // With the focus here, Enter gives the first answer.
    SetFocusPlugin(window, first, 1);
    return true;
}

LRESULT UIMessageBox::OnFirstButton(IUIPlugin*, int, int) { return EndModal(hwnd_, firstAnswer_); }

LRESULT UIMessageBox::OnSecondButton(IUIPlugin*, int, int) {
    return EndModal(hwnd_, secondAnswer_);
}

LRESULT UIMessageBox::OnClose(IUIPlugin*, int, int) { return EndModal(hwnd_, IDCLOSE); }

int ShowMessageBox(const wchar_t* title, HWND owner, const wchar_t* message, UINT flags) {
    UIMessageBox box(owner, message, title, flags);
    return box.DoModal(owner);
}
