// The skinned message box as the updater runs it: on a worker thread, over an owner window of
// the main thread, which keeps pumping; answers come from input posted to the box window.
#include "ui/message_box.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "common/fixed_buffer.h"
#include "skorrin/accessible_test_support.h"
#include "ui/messages.h"
#include "ui/test_pump.h"
#include "ui/ui_root.h"

namespace {

// A failed read counts as an empty text, so it shows up as a mismatch in the comparison that uses
// it.
std::wstring TextOf(IUIPlugin* e) {
    return ReadFixedBuffer<1024>([&](wchar_t* b, DWORD n) { return e->GetText(b, n); })
        .value_or(L"");
}

std::wstring ImageOf(IUIPlugin* e) {
    return ReadFixedBuffer<256>([&](wchar_t* b, DWORD n) { return e->GetImage(b, n); })
        .value_or(L"");
}

HWND MakeOwner() {
    // Registered once, on the first call, since a second registration of the same class name in
    // the process would fail; later calls reuse the result.
    static const ATOM atom = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"MessageBoxTestOwner";
        return RegisterClassExW(&wc);
    }();
    EXPECT_NE(atom, 0);
    HWND owner = CreateWindowExW(0, L"MessageBoxTestOwner", L"owner", WS_OVERLAPPEDWINDOW, 100, 100,
                                 600, 400, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ShowWindow(owner, SW_SHOW);
    return owner;
}

// What the user does to the box.
enum class Input {
    ClickFirst,   // mouse on the first button
    ClickSecond,  // mouse on the second button
    ClickClose,   // mouse on the skin's close control
    Enter,        // keyboard on the focused first button
    TabSpace,     // keyboard: Tab to the second button, Space
    Escape,       // keyboard: the skin's close control
    SystemClose,  // the system close command (Alt+F4)
    EndBox,       // the main window ends the run (WM_ENDBOX with IDCANCEL)
};

// Runs one box as the updater does; `user` runs on a thread of its own once the box shows, with
// the box window, and sends the input. Returns the box's answer.
int RunBox(const wchar_t* title, const wchar_t* message, UINT flags,
           const std::function<void(HWND box, HWND owner)>& user) {
    // Three threads take part: this one owns the owner window and pumps its messages, a worker
    // runs the box, and `person` waits for the box and answers it.
    EXPECT_TRUE(ui_test::UsePrivateDesktop());
    const HWND owner = MakeOwner();
    const HDESK desktop = GetThreadDesktop(GetCurrentThreadId());
    std::atomic<DWORD> boxThread{0};
    std::atomic<bool> ended{false};
    // No box answers -1, so a run that never returned cannot pass for an answer.
    int answer = -1;
    std::thread person([&] {
        // A new thread does not take over this thread's desktop, so it is moved there before it
        // looks for the box.
        SetThreadDesktop(desktop);
        HWND box = nullptr;
        const DWORD deadline = GetTickCount() + 20000;
        // The signed difference keeps the limit right when the tick count wraps: a deadline of
        // 0x10 seen at 0xFFFFFFF0 leaves 0x20, which is 32 ms. `ended` stops the search early when
        // the box could not be made.
        while (!ended && static_cast<int>(deadline - GetTickCount()) > 0) {
            if (boxThread) box = ui_test::FindModalWindow(boxThread);
            // Shown, and the modal run has begun: the owner is disabled.
            if (box && GetPluginByName(box, L"msgtip_window") && !IsWindowEnabled(owner)) break;
            // A box found too early is forgotten, so after the loop `box` is set only when it was
            // ready for input; after a timeout `user` does not run.
            box = nullptr;
            Sleep(5);
        }
        if (box) user(box, owner);
    });
    EXPECT_TRUE(ui_test::RunOnWorkerPumping([&] {
        // Stored before the box is made; while it is still 0 the other thread does not search.
        boxThread = GetCurrentThreadId();
        answer = ShowMessageBox(title, owner, message, flags);
    }));
    // Set before the join, so that a box that never showed does not cost the rest of the 20
    // seconds. The join has to come before the return, because the thread refers to the locals of
    // this call.
    ended = true;
    person.join();
    // The modal run disabled the owner and must have enabled it again by the time it returned.
    EXPECT_TRUE(IsWindowEnabled(owner));
    DestroyWindow(owner);
    return answer;
}

void ClickOn(HWND box, const wchar_t* name) {
    IUIPlugin* element = GetPluginByName(box, name);
    ASSERT_NE(element, nullptr) << name;
    RECT r;
    element->GetRect(&r);
    // The middle of the element, packed as mouse messages carry a position: x in the low word, y
    // in the high word, relative to the box's client area.
    const LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    PostMessageW(box, WM_MOUSEMOVE, 0, at);
    PostMessageW(box, WM_LBUTTONDOWN, MK_LBUTTON, at);
    PostMessageW(box, WM_LBUTTONUP, 0, at);
}

void PressKey(HWND box, WPARAM key) {
    // The last argument is what a real key press carries: a repeat count of 1, and on release also
    // bits 30 and 31, for a key that was down and is going up.
    PostMessageW(box, WM_KEYDOWN, key, 1);
    PostMessageW(box, WM_KEYUP, key, 0xC0000001);
}

// Everything here is posted, so the call returns before the box has handled the input. The box's
// thread takes posted messages in order, so in TabSpace the Tab has moved the focus before the
// Space arrives.
void Send(HWND box, Input input) {
    switch (input) {
        case Input::ClickFirst:
            return ClickOn(box, L"msgtip_control_button_okbtn");
        case Input::ClickSecond:
            return ClickOn(box, L"msgtip_control_button_cancelbtn");
        case Input::ClickClose:
            return ClickOn(box, L"sysClose");
        case Input::Enter:
            return PressKey(box, VK_RETURN);
        case Input::TabSpace:
            PressKey(box, VK_TAB);
            return PressKey(box, VK_SPACE);
        case Input::Escape:
            return PressKey(box, VK_ESCAPE);
        case Input::SystemClose:
            PostMessageW(box, WM_SYSCOMMAND, SC_CLOSE, 0);
            return;
        case Input::EndBox:
            // wParam is the answer itself: a Yes/No box ended this way answers 2, although neither
            // of its buttons gives that.
            PostMessageW(box, WM_ENDBOX, IDCANCEL, 0);
            return;
    }
}

class MessageBoxTest : public ::testing::Test {
  protected:
    // Has to run before RunBox, since Build takes the skin and the captions from the root set
    // here.
    void Load(int language, const wchar_t* suffix) {
        root_ = LoadUI(L"LuAutoUpdate", language, 1, suffix);
        ASSERT_NE(root_, nullptr);
        SetUiRoot(root_);
    }
    void TearDown() override {
        // The shared root is cleared before the unload, so that GetUiRoot does not hand out an
        // unloaded one. root_ is still null when loading failed.
        SetUiRoot(nullptr);
        if (root_) root_->Unload();
    }
    IUIRoot* root_ = nullptr;
};

struct FlagCase {
    UINT flags;
    const wchar_t* firstKey;
    const wchar_t* secondKey;  // null: the second button is hidden
    const wchar_t* image;
    Input input;
    // What ShowMessageBox must return for the input, such as 8 for the skin's close control
    // whatever the buttons are.
    int answer;
    bool english;
};

const wchar_t kWarning[] = L"msgtip_image_icon_warning";
const wchar_t kInfo[] = L"msgtip_image_icon_info";

// Each row splits its flags as Build does: 0x45 is button set 5, Retry and Cancel, with icon 0x40,
// info, so a click on the first button answers 4. Sets 2, 3 and 6 have no case of their own in
// Build and are expected to show OK and Cancel. Icon 0x20 gets the info image, as 0 does.
const FlagCase kFlagCases[] = {
    {0x30, L"msgtip_ok", nullptr, kWarning, Input::ClickFirst, 1, false},
    {0x30, L"msgtip_ok", nullptr, kWarning, Input::ClickClose, 8, true},
    {0x00, L"msgtip_ok", nullptr, kInfo, Input::Enter, 1, false},
    {0x10, L"msgtip_ok", nullptr, kWarning, Input::ClickFirst, 1, false},
    {0x20, L"msgtip_ok", nullptr, kInfo, Input::SystemClose, 1, false},
    {0x40, L"msgtip_ok", nullptr, kInfo, Input::Escape, 8, false},
    {0x01, L"msgtip_ok", L"msgtip_cannel", kInfo, Input::ClickSecond, 2, false},
    {0x01, L"msgtip_ok", L"msgtip_cannel", kInfo, Input::Escape, 8, true},
    {0x02, L"msgtip_ok", L"msgtip_cannel", kInfo, Input::SystemClose, 1, false},
    {0x03, L"msgtip_ok", L"msgtip_cannel", kInfo, Input::TabSpace, 2, false},
    {0x06, L"msgtip_ok", L"msgtip_cannel", kInfo, Input::ClickFirst, 1, false},
    {0x04, L"msgtip_yes", L"msgtip_no", kInfo, Input::ClickFirst, 6, false},
    {0x04, L"msgtip_yes", L"msgtip_no", kInfo, Input::TabSpace, 7, true},
    {0x45, L"msgtip_retry", L"msgtip_cannel", kInfo, Input::ClickFirst, 4, false},
    {0x45, L"msgtip_retry", L"msgtip_cannel", kInfo, Input::ClickSecond, 2, true},
    {0x45, L"msgtip_retry", L"msgtip_cannel", kInfo, Input::EndBox, 2, false},
    {0x04, L"msgtip_yes", L"msgtip_no", kInfo, Input::EndBox, 2, true},
    {0x15, L"msgtip_retry", L"msgtip_cannel", kWarning, Input::Enter, 4, false},
    // Bits above the icon are ignored; the system close command answers 1 whatever the buttons.
    {0x1004, L"msgtip_yes", L"msgtip_no", kInfo, Input::SystemClose, 1, false},
};

class MessageBoxFlags : public MessageBoxTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(MessageBoxFlags, ShowsTheButtonsAndIconAndAnswers) {
    const FlagCase& c = GetParam();
    // The language id and the suffix go together: 1033 with "_en" for English, 2052 with no suffix
    // for Chinese.
    Load(c.english ? 1033 : 2052, c.english ? L"_en" : L"");
    const std::wstring title = root_->GetText(L"msgtip_tip_title");
    const std::wstring message = root_->GetText(L"msgtip_tip_restart");
    const int answer = RunBox(title.c_str(), message.c_str(), c.flags, [&](HWND box, HWND) {
        wchar_t caption[128] = {};
        GetWindowTextW(box, caption, 128);
        EXPECT_EQ(caption, title);
        EXPECT_EQ(TextOf(GetPluginByName(box, L"msgtip_window")), title);
        EXPECT_EQ(TextOf(GetPluginByName(box, L"msgtip_control_richtext_text")), message);

        IUIPlugin* first = GetPluginByName(box, L"msgtip_control_button_okbtn");
        IUIPlugin* second = GetPluginByName(box, L"msgtip_control_button_cancelbtn");
        IUIPlugin* icon = GetPluginByName(box, L"msgtip_control_button_messageboxpic");
        ASSERT_TRUE(first && second && icon);
        // The expected captions are looked up by key in the loaded language, so one table serves
        // both languages.
        EXPECT_EQ(TextOf(first), root_->GetText(c.firstKey));
        EXPECT_TRUE(first->IsVisible());
        EXPECT_TRUE(first->IsFocused());
        // A null key means a single OK button: the second must be hidden and the first moved into
        // its place, from -185 to -95.
        if (c.secondKey) {
            EXPECT_EQ(TextOf(second), root_->GetText(c.secondKey));
            EXPECT_TRUE(second->IsVisible());
            EXPECT_EQ(first->GetLeft(), -185);  // as the skin has it
        } else {
            EXPECT_FALSE(second->IsVisible());
            EXPECT_EQ(first->GetLeft(), -95);  // where the second one was
        }
        EXPECT_EQ(ImageOf(icon), c.image);
        // Sent last, because an answer ends the box and the checks above need it alive.
        Send(box, c.input);
    });
    EXPECT_EQ(answer, c.answer);
}

std::string FlagCaseName(const ::testing::TestParamInfo<FlagCase>& info) {
    // Indexed by the value of Input, so the names must keep the order of that enum.
    static const char* const kInputs[] = {"ClickFirst", "ClickSecond", "ClickClose",  "Enter",
                                          "TabSpace",   "Escape",      "SystemClose", "EndBox"};
    char flags[16];
    std::snprintf(flags, sizeof(flags), "Flags%04X_", info.param.flags);
    // Gives names such as Flags0045_ClickSecond_en. The input and the language are part of the
    // name because several rows share the same flags, and the test names of a suite must be
    // unique.
    return flags + std::string(kInputs[static_cast<int>(info.param.input)]) +
           (info.param.english ? "_en" : "_zh");
}

INSTANTIATE_TEST_SUITE_P(Table, MessageBoxFlags, ::testing::ValuesIn(kFlagCases), FlagCaseName);

struct PlacementCase {
    const wchar_t* message;
    int lines;
    int left, top, height;
};

// Covers both edges of the taller area: 2 lines and 5 lines keep the small one at 106, 92 with
// height 40, while 3 and 4 lines get 105, 68 with height 60.
const PlacementCase kPlacementCases[] = {
    {L"", 1, 106, 92, 40},  // shown as a single space
    {L"one", 1, 106, 92, 40},
    {L"one\ntwo", 2, 106, 92, 40},
    {L"one\ntwo\nthree", 3, 105, 68, 60},
    {L"one\ntwo\nthree\nfour", 4, 105, 68, 60},
    {L"one\ntwo\nthree\nfour\nfive", 5, 106, 92, 40},
};

class MessageBoxPlacement : public MessageBoxTest,
                            public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(MessageBoxPlacement, PlacesTheTextByItsLineCount) {
    const PlacementCase& c = GetParam();
    Load(2052, L"");
    const int answer = RunBox(L"title", c.message, MB_OKCANCEL, [&](HWND box, HWND) {
        IUIPlugin* text = GetPluginByName(box, L"msgtip_control_richtext_text");
        ASSERT_NE(text, nullptr);
        // Build replaces an empty message by a space, so the element reads back " " and still
        // counts one line.
        EXPECT_EQ(TextOf(text), *c.message ? c.message : L" ");
        EXPECT_EQ(text->GetLineCount(), c.lines);
        EXPECT_EQ(text->GetLeft(), c.left);
        EXPECT_EQ(text->GetTop(), c.top);
        EXPECT_EQ(text->GetHeight(), c.height);
        Send(box, Input::ClickFirst);
    });
    EXPECT_EQ(answer, 1);
}

// The empty message and "one" both have one line; the prefix keeps them apart as EmptyLines1 and
// Lines1.
std::string PlacementCaseName(const ::testing::TestParamInfo<PlacementCase>& info) {
    return (*info.param.message ? "Lines" : "EmptyLines") + std::to_string(info.param.lines);
}

INSTANTIATE_TEST_SUITE_P(Table, MessageBoxPlacement, ::testing::ValuesIn(kPlacementCases),
                         PlacementCaseName);

TEST_F(MessageBoxTest, LongTextsWrapWithinTheTextArea) {
    Load(1033, L"_en");
    const std::wstring message = root_->GetText(L"msgtip_tip_updatefail");
    RunBox(L"title", message.c_str(), MB_OK, [&](HWND box, HWND) {
        IUIPlugin* text = GetPluginByName(box, L"msgtip_control_richtext_text");
        // Only a lower bound is checked, since the exact count follows from the loaded text and
        // how the skin lays it out.
        EXPECT_GE(text->GetLineCount(), 2);
        Send(box, Input::Enter);
    });
}

// --- what a screen reader reads of a box ----------------------------------------------------

struct ReaderCase {
    bool english;
    std::vector<std::string> tree;  // the retry box as the reader dumps it
    // The number after "focus" is the element's child number, which equals its index in `tree`:
    // the dialog is at 0, the close control at 1, the text at 2, and the two buttons at 3 and 4.
    std::string retryFocus;         // the focus event of the first button
    std::string cancelFocus;        // and of the second, after Tab
};

const ReaderCase kReaderCases[] = {
    {false,
     {
         R"(dialog "Velquist-Dureza 更新" (focusable))",
         R"(  push button "关闭" (normal))",
         R"(  static text "Velquist-Dureza 正在运行。请先关闭它，然后点击“重试”继续更新。" (read only))",
         R"(  push button "重试" (focused, focusable))",
         R"(  push button "取消" (focusable))",
     },
     R"(focus 3: push button "重试" (focused, focusable))",
     R"(focus 4: push button "取消" (focused, focusable))"},
    {true,
     {
         R"(dialog "Velquist-Dureza Update" (focusable))",
         R"(  push button "Close" (normal))",
         R"(  static text "Velquist-Dureza is still running. Please close it, then click Retry to go on with the update." (read only))",
         R"(  push button "Retry" (focused, focusable))",
         R"(  push button "Cancel" (focusable))",
     },
     R"(focus 3: push button "Retry" (focused, focusable))",
     R"(focus 4: push button "Cancel" (focused, focusable))"},
};

// GoogleTest finds this overload by the argument's type and prints the language instead of the raw
// bytes of the struct.
void PrintTo(const ReaderCase& c, std::ostream* out) { *out << (c.english ? "en" : "zh"); }

class MessageBoxReader : public MessageBoxTest, public ::testing::WithParamInterface<ReaderCase> {};

// The box the install phase shows while the client still runs, read by a screen reader: its
// question, its buttons and the focus, and the answer given through the reader.
TEST_P(MessageBoxReader, TheRetryBoxReadsAsAScreenReaderReadsIt) {
    const ReaderCase& c = GetParam();
    // RunBox selects the desktop too, but the watch below is made before that call and should
    // already start on the private one.
    ASSERT_TRUE(ui_test::UsePrivateDesktop());
    Load(c.english ? 1033 : 2052, c.english ? L"_en" : L"");
    const std::wstring title = root_->GetText(L"msgtip_tip_title");
    const std::wstring message = root_->GetText(L"msgtip_tip_haverunprogram");
    // Made before the box, so that it sees the events raised while the box opens.
    skorrin_test::EventWatch watch;
    const int answer = RunBox(title.c_str(), message.c_str(), 0x45, [&](HWND box, HWND) {
        const std::vector<std::string> tree = skorrin_test::ReadTree(box);
        // Puts the whole tree in the test's output, which helps when the comparison below fails.
        for (const std::string& line : tree) std::printf("%s\n", line.c_str());
        EXPECT_EQ(tree, c.tree);
        // Cuts the states off the dialog's line at " (", leaving its role and title, so the event
        // matches whatever states follow.
        EXPECT_TRUE(
            watch.WaitForPrefix("dialogstart 0: " + c.tree[0].substr(0, c.tree[0].find(" ("))));
        EXPECT_TRUE(watch.WaitForPrefix(c.retryFocus));
        // Moves the focus to Cancel before Retry is pressed through the reader. An answer of
        // IDRETRY then shows that the press acts on the child it names and not on the focused
        // button.
        PressKey(box, VK_TAB);
        EXPECT_TRUE(watch.WaitForPrefix(c.cancelFocus));
        // Retry, pressed through the reader: the box answers as for a click.
        EXPECT_EQ(skorrin_test::PressChild(box, 3), S_OK);
    });
    EXPECT_EQ(answer, IDRETRY);
}

INSTANTIATE_TEST_SUITE_P(Languages, MessageBoxReader, ::testing::ValuesIn(kReaderCases),
                         [](const ::testing::TestParamInfo<ReaderCase>& info) {
                             // The language alone makes the name unique, as the table has one row
                             // for each.
                             return std::string(info.param.english ? "en" : "zh");
                         });

}  // namespace
