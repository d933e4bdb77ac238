// Skorrin.dll as the updater uses it: loaded by its import library, with the real package
// "LuAutoUpdate" that the build lays beside it, on real windows.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/fixed_buffer.h"
#include "common/unique_handle.h"
#include "skorrin/skorrin.h"
#include "testing/test_support.h"
#include "ui/test_pump.h"

namespace {

using luau_test::BinDir;

// Each of these must have a text in both languages, and a different one in each, so a text that is
// the same in both can't be listed here. The spelling has to be that of the package.
const wchar_t* const kKeys[] = {
    L"luautoupdate_Progress",
    L"tray_title",
    L"tray_tip_progress",
    L"tray_tip_title",
    L"msgtip_tip_title",
    L"msgtip_tip_updatefail",
    L"msgtip_tip_newversion",
    L"msgtip_tip_restart",
    L"msgtip_tip_haverunprogram",
    L"msgtip_ok",
    L"msgtip_cannel",
    L"msgtip_yes",
    L"msgtip_no",
    L"msgtip_retry",
};

// Empty after a successful load. The number that GetLoadError returns serves as the length of the
// text read.
std::wstring LoadError() {
    return ReadFixedBuffer<512>([](wchar_t* b, DWORD n) { return GetLoadError(b, n); })
        .value_or(L"");
}

// Goes through GetText's own buffer protocol, so the copying in the DLL is tested along with the
// text.
std::wstring TextOf(IUIPlugin* e) {
    return ReadFixedBuffer<1024>([&](wchar_t* b, DWORD n) { return e->GetText(b, n); })
        .value_or(L"");
}

std::wstring ImageOf(IUIPlugin* e) {
    return ReadFixedBuffer<256>([&](wchar_t* b, DWORD n) { return e->GetImage(b, n); })
        .value_or(L"");
}

// Unloads its root when a test ends early. The pointer is null if loading failed, so a test
// asserts on it before use.
struct Root {
    explicit Root(int language, const wchar_t* suffix)
        : root(LoadUI(L"LuAutoUpdate", language, 1, suffix)) {}
    ~Root() {
        if (root) root->Unload();
    }
    IUIRoot* root;
};

// Both roots are loaded at the same time, so the test also shows that they don't share texts.
TEST(SkorrinPackage, LoadsBothLanguagesWithEveryKey) {
    // The suffix picks the files; the language number is only kept and handed back by GetLanguage.
    Root zh(2052, L"");
    ASSERT_NE(zh.root, nullptr) << LoadError();
    Root en(1033, L"_en");
    ASSERT_NE(en.root, nullptr) << LoadError();
    EXPECT_EQ(zh.root->GetLanguage(), 2052);
    EXPECT_EQ(en.root->GetLanguage(), 1033);
    EXPECT_STREQ(zh.root->GetText(L"msgtip_ok"), L"确定");
    EXPECT_STREQ(en.root->GetText(L"msgtip_ok"), L"OK");
    // The space at the end belongs to the text, so reading the package must not trim it.
    EXPECT_STREQ(en.root->GetText(L"tray_tip_progress"), L"Downloaded: ");
    for (const wchar_t* key : kKeys) {
        EXPECT_GT(wcslen(zh.root->GetText(key)), 0u) << key;
        EXPECT_GT(wcslen(en.root->GetText(key)), 0u) << key;
        // Would fail if both roots had read the same file.
        EXPECT_STRNE(zh.root->GetText(key), en.root->GetText(key)) << key;
    }
    // A key the package lacks reads as an empty text, never null.
    EXPECT_STREQ(zh.root->GetText(L"no_such_key"), L"");
    // A null key is treated like an unknown one.
    EXPECT_STREQ(zh.root->GetText(nullptr), L"");
}

// A package of its own beside the DLL, removed at the end.
class TestPackage {
  public:
    // The process id keeps test programs that run side by side out of each other's folder. Letters
    // and digits alone also satisfy LoadUI's check of the name.
    TestPackage() : name_(L"SkorrinTest" + std::to_wstring(GetCurrentProcessId())) {
        const std::wstring real = BinDir() + L"LuAutoUpdate\\";
        // Creates the package folder and its images folder in one go, before any file is copied.
        luau_test::MakeFolders(folder() + L"images");
        for (const wchar_t* file :
             {L"skin.txt", L"text.txt", L"images\\info.bmp", L"images\\warning.bmp"}) {
            Write(file, *luau_test::ReadFileBytes(real + file));
        }
    }
    ~TestPackage() {
        // This list must match the one in the constructor. A folder is removed only when empty, so
        // a file left out here would stay on disk together with both folders.
        for (const wchar_t* file :
             {L"skin.txt", L"text.txt", L"images\\info.bmp", L"images\\warning.bmp"}) {
            DeleteFileW((folder() + file).c_str());
        }
        RemoveDirectoryW((folder() + L"images").c_str());
        RemoveDirectoryW(folder().c_str());
    }
    std::wstring folder() const { return BinDir() + name_ + L"\\"; }
    const wchar_t* name() const { return name_.c_str(); }
    void Write(const std::wstring& file, const std::string& bytes) {
        luau_test::WriteFileBytes(folder() + file, bytes);
    }
    std::string Read(const std::wstring& file) {
        return *luau_test::ReadFileBytes(folder() + file);
    }
    // Replaces the first `find` in a file.
    void Edit(const std::wstring& file, const std::string& find, const std::string& replace) {
        std::string text = Read(file);
        const std::size_t at = text.find(find);
        // A failed assertion leaves Edit but not the test that called it, which then goes on with
        // the unchanged file.
        ASSERT_NE(at, std::string::npos) << find;
        text.replace(at, find.size(), replace);
        Write(file, text);
    }

  private:
    std::wstring name_;
};

TEST(SkorrinPackage, MissingOrMalformedPackagesLoadAsNullWithAReason) {
    // The reason contains the path that could not be read, and so the name of the package.
    EXPECT_EQ(LoadUI(L"NoSuchPackage", 2052, 1, L""), nullptr);
    EXPECT_NE(LoadError().find(L"NoSuchPackage"), std::wstring::npos) << LoadError();
    EXPECT_EQ(LoadUI(L"LuAutoUpdate", 2052, 1, L"_xx"), nullptr);  // no such language files
    EXPECT_EQ(LoadUI(L"LuAutoUpdate", 2052, 2, L""), nullptr);     // another package format
    // This name and the suffix below are refused by their characters, before any file is opened.
    EXPECT_EQ(LoadUI(L"..", 2052, 1, L""), nullptr);
    EXPECT_EQ(LoadUI(L"LuAutoUpdate", 2052, 1, L"\\..\\x"), nullptr);
    EXPECT_EQ(LoadUI(nullptr, 2052, 1, L""), nullptr);
    EXPECT_EQ(LoadUI(L"LuAutoUpdate", 2052, 1, nullptr), nullptr);

    TestPackage package;
    IUIRoot* good = LoadUI(package.name(), 2052, 1, L"");
    ASSERT_NE(good, nullptr) << LoadError();
    // A successful load clears the reason that the failed ones above left behind.
    EXPECT_EQ(LoadError(), L"");
    good->Unload();

    package.Edit(L"skin.txt", "kind = progress", "kind = slider");
    // Each edit is undone after its checks, so the next load can fail for one new reason only.
    EXPECT_EQ(LoadUI(package.name(), 2052, 1, L""), nullptr);
    EXPECT_NE(LoadError().find(L"skin.txt line "), std::wstring::npos) << LoadError();
    EXPECT_NE(LoadError().find(L"unknown kind 'slider'"), std::wstring::npos) << LoadError();
    package.Edit(L"skin.txt", "kind = slider", "kind = progress");

    // The skin refers to a text the texts lack.
    package.Edit(L"text.txt", "msgtip_cannel", "msgtip_cancel");
    // The text file is well formed by itself. The load fails when the skin is parsed, because that
    // is where its references are looked up in the texts.
    EXPECT_EQ(LoadUI(package.name(), 2052, 1, L""), nullptr);
    EXPECT_NE(LoadError().find(L"no key 'msgtip_cannel'"), std::wstring::npos) << LoadError();
    package.Edit(L"text.txt", "msgtip_cancel", "msgtip_cannel");

    package.Write(L"images\\info.bmp", "not a bitmap");
    EXPECT_EQ(LoadUI(package.name(), 2052, 1, L""), nullptr);
    EXPECT_NE(LoadError().find(L"info.bmp"), std::wstring::npos) << LoadError();
    // First the image can't be decoded, then it is missing. Both reasons have to name the file.
    DeleteFileW((package.folder() + L"images\\info.bmp").c_str());
    EXPECT_EQ(LoadUI(package.name(), 2052, 1, L""), nullptr);
    EXPECT_NE(LoadError().find(L"info.bmp"), std::wstring::npos) << LoadError();
}

// --- calls through the raw tables, as a caller compiled elsewhere makes them ------------------

template <typename R, typename... A>
R Slot(void* object, int slot, A... args) {
    // Calls by position in the object's table and not by name, so a method that moved is noticed
    // even when header and DLL still agree. The argument types are taken from the call and must be
    // those the method expects.
    return luau_test::CallSlot<R>(object, slot, args...);
}

// --- skinned windows --------------------------------------------------------------------------

struct Notice {
    // A copy, since the element that owns the name may be deleted before the test looks at it.
    std::wstring name;
    int code;
};
// Filled while the test's own thread handles messages, so it needs no lock. SetUp and Clicked
// empty it.
std::vector<Notice> g_notices;

// Stands for the program's window procedure: the engine reports a click to the skinned window
// itself, with the element in wParam and the details in lParam. Everything needed is copied before
// returning.
LRESULT CALLBACK HostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_UINOTIFY) {
        auto* element = reinterpret_cast<IUIPlugin*>(wParam);
        g_notices.push_back({element->GetName(), reinterpret_cast<UINotifyInfo*>(lParam)->code});
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// A plain window without a skin; each test attaches what it needs.
HWND MakeHost() { return ui_test::MakeTestWindow(L"SkorrinTestHost", HostProc); }

// The window as painted, into a bitmap of its own.
COLORREF PixelOf(HWND hwnd, int x, int y) {
    // The bitmap covers the whole client area, so x and y are client coordinates. Drawing into
    // memory keeps the result independent of whatever covers the window on screen.
    RECT client;
    GetClientRect(hwnd, &client);
    const UniqueWindowDc screen(nullptr);
    const UniqueDc memory(CreateCompatibleDC(screen.get()));
    // Made from the screen's DC: a new memory DC holds a monochrome bitmap, and one compatible
    // with it would lose the colours.
    const UniqueBitmap bitmap(CreateCompatibleBitmap(screen.get(), client.right, client.bottom));
    // Declared last and so destroyed first, which takes the bitmap out of the DC before either is
    // deleted.
    const UniqueSelectObject selected(memory.get(), bitmap.get());
    SendMessageW(hwnd, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(memory.get()), PRF_CLIENT);
    return GetPixel(memory.get(), x, y);
}

// A 24-bit BMP file of one colour.
std::string SolidBmp(int width, int height, COLORREF color) {
    // BMP rows are padded to a multiple of four bytes: 5 pixels take 15 bytes and (15 + 3) / 4 * 4
    // makes 16, while 300 pixels take 900 and need no padding.
    const int stride = (width * 3 + 3) / 4 * 4;
    std::string pixels(static_cast<std::size_t>(stride) * height, '\0');
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            char* p = &pixels[static_cast<std::size_t>(y) * stride + x * 3];
            // The file stores blue, green, red, the reverse of the order in RGB(). That the rows
            // run from the bottom up doesn't matter with a single colour.
            p[0] = static_cast<char>(GetBValue(color));
            p[1] = static_cast<char>(GetGValue(color));
            p[2] = static_cast<char>(GetRValue(color));
        }
    }
    BITMAPFILEHEADER file{};
    BITMAPINFOHEADER info{};
    file.bfType = 0x4D42;
    // The pixels follow the two headers directly, since a 24-bit image has no palette.
    file.bfOffBits = sizeof(file) + sizeof(info);
    file.bfSize = file.bfOffBits + static_cast<DWORD>(pixels.size());
    info.biSize = sizeof(info);
    info.biWidth = width;
    info.biHeight = height;
    info.biPlanes = 1;
    info.biBitCount = 24;
    std::string bytes(reinterpret_cast<const char*>(&file), sizeof(file));
    bytes.append(reinterpret_cast<const char*>(&info), sizeof(info));
    return bytes + pixels;
}

TEST(SkorrinPackage, AnImageLargerThanItsElementIsCutToIt) {
    TestPackage package;
    const COLORREF red = RGB(0xFF, 0, 0);
    package.Write(L"images\\info.bmp", SolidBmp(300, 150, red));
    IUIRoot* root = LoadUI(package.name(), 2052, 1, L"");
    ASSERT_NE(root, nullptr) << LoadError();
    const HWND host = MakeHost();
    ASSERT_TRUE(WindowManager_Attach(root, host, L"msgtip_window"));
    ShowWindow(host, SW_SHOW);
    IUIPlugin* icon = GetPluginByName(host, L"msgtip_control_button_messageboxpic");
    ASSERT_NE(icon, nullptr);
    RECT r;
    icon->GetRect(&r);
    // The middle of the icon must show the image, while the points beside and above it must not.
    // Drawn at its full 300 by 150, the image would spill over its rectangle.
    const int x = (r.left + r.right) / 2;
    const int y = (r.top + r.bottom) / 2;
    EXPECT_EQ(PixelOf(host, x, y), red);
    // The text beside it, and the caption above it, as the skin paints them.
    EXPECT_EQ(PixelOf(host, r.right + 10, y), RGB(0xFF, 0xFF, 0xFF));
    EXPECT_EQ(PixelOf(host, x, 3), RGB(0x2F, 0x6F, 0xB5));
    // With the window destroyed first, Unload finds no live window that it would have to detach.
    DestroyWindow(host);
    root->Unload();
}

// Gives each test the real package on a shown window, with no clicks recorded.
class SkinnedWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        g_notices.clear();
        root_ = LoadUI(L"LuAutoUpdate", 2052, 1, L"");
        ASSERT_NE(root_, nullptr) << LoadError();
        hwnd_ = MakeHost();
        ASSERT_NE(hwnd_, nullptr);
        ASSERT_TRUE(WindowManager_Attach(root_, hwnd_, L"luautoupdate_window"));
        ShowWindow(hwnd_, SW_SHOW);
        // Lets the messages from showing the window, the first painting among them, pass before
        // the test starts.
        ui_test::PumpFor(50);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when an assertion stopped SetUp halfway, so either member
        // may still be null. A test that unloads the root itself must set root_ to null, or it
        // would be unloaded twice here.
        if (hwnd_) DestroyWindow(hwnd_);
        if (root_) root_->Unload();
    }
    IUIPlugin* Get(const wchar_t* name) { return GetPluginByName(hwnd_, name); }
    POINT CenterOf(IUIPlugin* e) {
        RECT r;
        e->GetRect(&r);
        return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    }
    // Plays a whole mouse click at the element's centre. The messages are posted, so they pass
    // through the queue as real input does, and the move comes first, as it would with a real
    // mouse.
    void Click(IUIPlugin* e) {
        const POINT p = CenterOf(e);
        const LPARAM at = MAKELPARAM(p.x, p.y);
        PostMessageW(hwnd_, WM_MOUSEMOVE, 0, at);
        PostMessageW(hwnd_, WM_LBUTTONDOWN, MK_LBUTTON, at);
        PostMessageW(hwnd_, WM_LBUTTONUP, 0, at);
        EXPECT_TRUE(ui_test::PumpPosted());
    }
    void Key(WPARAM key) {
        // The last argument is a repeat count of 1 with the other bits clear, a first press. The
        // release below sets bits 30 and 31, as Windows does for a key that was down.
        PostMessageW(hwnd_, WM_KEYDOWN, key, 1);
        PostMessageW(hwnd_, WM_KEYUP, key, 0xC0000001);
        EXPECT_TRUE(ui_test::PumpPosted());
    }
    // Returns the names in the order of the clicks and empties the record, so each check sees only
    // what happened since the one before.
    std::vector<std::wstring> Clicked() {
        std::vector<std::wstring> names;
        for (const Notice& n : g_notices) {
            EXPECT_EQ(n.code, UIN_CLICK);
            names.push_back(n.name);
        }
        g_notices.clear();
        return names;
    }
    COLORREF PixelAt(int x, int y) { return PixelOf(hwnd_, x, y); }

    IUIRoot* root_ = nullptr;
    HWND hwnd_ = nullptr;
};

using Names = std::vector<std::wstring>;

TEST_F(SkinnedWindow, TakesTheSkinsSizeAndAnswersNullForWhatItLacks) {
    RECT r;
    GetWindowRect(hwnd_, &r);
    // The outer size is compared, yet it equals the skin's size, because attaching removes the
    // frame and the caption.
    EXPECT_EQ(r.right - r.left, 400);
    EXPECT_EQ(r.bottom - r.top, 166);
    EXPECT_EQ(GetWindowLongPtrW(hwnd_, GWL_STYLE) & WS_CAPTION, 0);
    for (const wchar_t* name : {L"luautoupdate_window", L"luautoupdate_window_progress_schedule",
                                L"luautoupdate_window_static_info",
                                L"luautoupdate_window_button_cancel", L"sysMin", L"sysClose"}) {
        IUIPlugin* e = Get(name);
        ASSERT_NE(e, nullptr) << name;
        EXPECT_STREQ(e->GetName(), name);
    }
    // The window is found under its own name too, as an element whose text is the title.
    EXPECT_EQ(TextOf(Get(L"luautoupdate_window")), root_->GetText(L"luautoupdate_window_title"));
    // This name belongs to another window of the same package, and the next differs only in case.
    // Neither may be found here.
    EXPECT_EQ(Get(L"msgtip_control_button_okbtn"), nullptr);
    EXPECT_EQ(Get(L"SYSCLOSE"), nullptr);
    EXPECT_EQ(Get(nullptr), nullptr);
    EXPECT_EQ(GetPluginByName(nullptr, L"sysClose"), nullptr);

    // A fresh window, so the refusals below can't be put down to a skin it already has.
    HWND other = MakeHost();
    EXPECT_FALSE(WindowManager_Attach(root_, other, L"no_such_window"));
    EXPECT_FALSE(WindowManager_Attach(root_, hwnd_, L"msgtip_window"));  // already skinned
    EXPECT_FALSE(WindowManager_Attach(nullptr, other, L"msgtip_window"));
    // Starts as neither answer, so the 0 below proves that the call was made and refused.
    int fromAnotherThread = -1;
    std::thread([&] {
        // Root, window and name are all valid here; the thread is the one thing wrong.
        fromAnotherThread = WindowManager_Attach(root_, other, L"msgtip_window");
    }).join();
    EXPECT_EQ(fromAnotherThread, 0);
    // The refused calls must not have left the window registered.
    EXPECT_EQ(GetPluginByName(other, L"sysClose"), nullptr);
    DestroyWindow(other);

    EXPECT_TRUE(MatchString(L"sysClose", L"sysClose"));
    // Case counts, and so does the length: a name that merely begins with the other doesn't match.
    EXPECT_FALSE(MatchString(L"sysclose", L"sysClose"));
    EXPECT_FALSE(MatchString(L"sysClose", L"sysClose2"));
    EXPECT_FALSE(MatchString(nullptr, L"sysClose"));
}

TEST_F(SkinnedWindow, FixedPositionsThroughTheRawTables) {
    // Root: 30 GetText.
    EXPECT_STREQ(Slot<const wchar_t*>(root_, 30, L"msgtip_ok"), L"确定");
    // The three kinds of element share one table, so each position below works on whichever of
    // them suits it.
    IUIPlugin* info = Get(L"luautoupdate_window_static_info");
    IUIPlugin* bar = Get(L"luautoupdate_window_progress_schedule");
    IUIPlugin* cancel = Get(L"luautoupdate_window_button_cancel");
    ASSERT_TRUE(info && bar && cancel);
    EXPECT_STREQ(Slot<const wchar_t*>(cancel, 10), L"luautoupdate_window_button_cancel");
    Slot<void>(info, 46, L"正在更新 57%");
    EXPECT_EQ(TextOf(info), L"正在更新 57%");
    Slot<void>(bar, 109, 57);
    EXPECT_EQ(bar->GetProgressValue(), 57);
    Slot<void>(cancel, 52, 1);
    EXPECT_TRUE(cancel->IsDisabled());
    Slot<void>(cancel, 59, 20);
    // A negative left counts from the right edge of the window. GetLeft returns it as it was set,
    // while GetRect gives the resolved position.
    Slot<void>(cancel, 60, -95);
    Slot<void>(cancel, 66, 30);
    EXPECT_EQ(cancel->GetTop(), 20);
    EXPECT_EQ(cancel->GetLeft(), -95);
    EXPECT_EQ(cancel->GetHeight(), 30);
    RECT r;
    cancel->GetRect(&r);
    EXPECT_EQ(r.left, 400 - 95);  // anchored at the right edge
    // The top of 20 plus the height of 30.
    EXPECT_EQ(r.bottom, 50);
    Slot<void>(info, 108,
               L"<text ParagraphSpace=\"7\" Font=\"font_default\" "
               L"Color=\"RGB(0,0,0)\">one\ntwo\nthree",
               1);
    // The tag is taken off and the line breaks are kept, which makes the three lines counted next.
    EXPECT_EQ(TextOf(info), L"one\ntwo\nthree");
    EXPECT_EQ(Slot<int>(info, 110), 3);
    Slot<void>(info, 123, L"msgtip_image_icon_warning");
    EXPECT_EQ(ImageOf(info), L"msgtip_image_icon_warning");
    Slot<void>(cancel, 50, 0);
    EXPECT_FALSE(cancel->IsVisible());
    // Unload, 7, is the last call: a second root goes that way.
    IUIRoot* second = LoadUI(L"LuAutoUpdate", 1033, 1, L"_en");
    ASSERT_NE(second, nullptr);
    // The first root is still loaded, so this also shows that the call reaches the right object.
    EXPECT_STREQ(Slot<const wchar_t*>(second, 30, L"msgtip_ok"), L"OK");
    Slot<void>(second, 7);
}

TEST_F(SkinnedWindow, ClicksRaiseNotificationsUnlessDisabledOrHidden) {
    IUIPlugin* cancel = Get(L"luautoupdate_window_button_cancel");
    IUIPlugin* close = Get(L"sysClose");
    IUIPlugin* minimize = Get(L"sysMin");
    // The order differs from that of the variables above on purpose of the check below: the
    // notices must arrive in the order of the clicks.
    Click(cancel);
    Click(minimize);
    Click(close);
    EXPECT_EQ(Clicked(), (Names{L"luautoupdate_window_button_cancel", L"sysMin", L"sysClose"}));
    // Text and progress are no buttons.
    Click(Get(L"luautoupdate_window_static_info"));
    Click(Get(L"luautoupdate_window_progress_schedule"));
    EXPECT_EQ(Clicked(), Names{});

    cancel->SetDisabled(1);
    close->SetDisabled(1);
    minimize->SetVisible(0);
    Click(cancel);
    Click(close);
    Click(minimize);
    // Escape acts as a click on sysClose, so it must stay silent while that element is disabled.
    Key(VK_ESCAPE);
    EXPECT_EQ(Clicked(), Names{});

    // Pressed on one element, released off it: no click.
    const POINT p = CenterOf(Get(L"sysClose"));
    // Enabled again, so that the place of the release is the only reason left for the missing
    // click.
    close->SetDisabled(0);
    PostMessageW(hwnd_, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(p.x, p.y));
    PostMessageW(hwnd_, WM_LBUTTONUP, 0, MAKELPARAM(10, 100));
    EXPECT_TRUE(ui_test::PumpPosted());
    EXPECT_EQ(Clicked(), Names{});

    // The caption drags the window; its controls do not.
    POINT caption{100, 10};
    // WM_NCHITTEST carries screen coordinates, which the engine turns back into client ones.
    ClientToScreen(hwnd_, &caption);
    EXPECT_EQ(SendMessageW(hwnd_, WM_NCHITTEST, 0, MAKELPARAM(caption.x, caption.y)), HTCAPTION);
    POINT control = p;
    ClientToScreen(hwnd_, &control);
    // This point lies in the caption too, but HTCLIENT lets the control receive the mouse messages
    // that HTCAPTION would turn into dragging.
    EXPECT_EQ(SendMessageW(hwnd_, WM_NCHITTEST, 0, MAKELPARAM(control.x, control.y)), HTCLIENT);
    POINT body{100, 100};
    ClientToScreen(hwnd_, &body);
    EXPECT_EQ(SendMessageW(hwnd_, WM_NCHITTEST, 0, MAKELPARAM(body.x, body.y)), HTCLIENT);
}

TEST_F(SkinnedWindow, KeyboardMovesTheFocusAndClicks) {
    IUIPlugin* cancel = Get(L"luautoupdate_window_button_cancel");
    Key(VK_RETURN);  // nothing has the focus yet
    EXPECT_EQ(Clicked(), Names{});
    Key(VK_TAB);
    EXPECT_TRUE(cancel->IsFocused());
    // Return and Space click the element that has the focus, while Escape clicks sysClose wherever
    // the focus is. That makes two clicks on the button and one on sysClose.
    Key(VK_RETURN);
    Key(VK_SPACE);
    Key(VK_ESCAPE);
    EXPECT_EQ(Clicked(), (Names{L"luautoupdate_window_button_cancel",
                                L"luautoupdate_window_button_cancel", L"sysClose"}));
    // A held key repeats without clicking again.
    PostMessageW(hwnd_, WM_KEYDOWN, VK_RETURN, 0x40000001);
    // Bit 30 of the value just posted says that the key was already down, which is how a repeat
    // differs from the first press.
    EXPECT_TRUE(ui_test::PumpPosted());
    EXPECT_EQ(Clicked(), Names{});
    // Caption controls take no focus; Tab stays on the one button.
    Key(VK_TAB);
    EXPECT_TRUE(cancel->IsFocused());
    // A text can't be clicked, so SetFocusPlugin returns without moving the focus.
    SetFocusPlugin(hwnd_, Get(L"luautoupdate_window_static_info"), 1);
    EXPECT_TRUE(cancel->IsFocused());
}

TEST_F(SkinnedWindow, PaintsTheProgressAndTheStates) {
    IUIPlugin* bar = Get(L"luautoupdate_window_progress_schedule");
    RECT r;
    bar->GetRect(&r);
    const int width = r.right - r.left;
    const int y = (r.top + r.bottom) / 2;
    const COLORREF filled = RGB(0x2F, 0x6F, 0xB5);
    const COLORREF empty = RGB(0xE3, 0xE9, 0xF1);
    // Samples two pixels to either side of the expected edge, so rounding by one pixel does no
    // harm. On a bar 200 pixels wide, 57 percent ends at 114, and 112 and 116 are read. At 0 there
    // is no filled side to read, at 100 no empty one.
    for (int percent : {0, 57, 100}) {
        bar->SetProgressValue(percent);
        Plugin_Redraw(bar, 1);
        if (percent > 0) {
            EXPECT_EQ(PixelAt(r.left + width * percent / 100 - 2, y), filled);
        }
        if (percent < 100) {
            EXPECT_EQ(PixelAt(r.left + width * percent / 100 + 2, y), empty);
        }
    }
    bar->SetProgressValue(250);
    // Values outside 0 to 100 are stored as the nearer end and not refused.
    EXPECT_EQ(bar->GetProgressValue(), 100);
    bar->SetProgressValue(-3);
    EXPECT_EQ(bar->GetProgressValue(), 0);

    // The cancel button: hover and disabled backgrounds, hidden shows the window behind.
    IUIPlugin* cancel = Get(L"luautoupdate_window_button_cancel");
    cancel->GetRect(&r);
    // A point near the corner, where the button's background shows and not its label.
    const int x = r.left + 3, by = r.top + 3;
    EXPECT_EQ(PixelAt(x, by), RGB(0xF3, 0xF5, 0xF8));
    // Sent, and painted before any WM_MOUSELEAVE (the cursor is elsewhere) can be handled.
    SendMessageW(hwnd_, WM_MOUSEMOVE, 0, MAKELPARAM(x, by));
    EXPECT_EQ(PixelAt(x, by), RGB(0xE4, 0xEB, 0xF3));
    cancel->SetVisible(0);
    EXPECT_EQ(PixelAt(x, by), RGB(0xFF, 0xFF, 0xFF));
    // The caption strip.
    EXPECT_EQ(PixelAt(200, 3), RGB(0x2F, 0x6F, 0xB5));
}

TEST_F(SkinnedWindow, RichTextWrapsToItsWidth) {
    IUIPlugin* text = Get(L"luautoupdate_window_static_info");
    const std::wstring words =
        L"<text ParagraphSpace=\"7\" Font=\"font_default\" Color=\"RGB(0,0,0)\">"
        L"Velquist-Dureza is still running. Please close it, then click Retry to go on with the "
        L"update. Velquist-Dureza is still running.";
    // The last argument of 1 turns wrapping on.
    text->SetRichText(words.c_str(), 1);
    const int wrapped = text->GetLineCount();
    EXPECT_GE(wrapped, 2);
    // The lines were already laid out by the count above, so a stale layout would show here as an
    // unchanged number.
    text->SetWidth(text->GetWidth() / 2);
    EXPECT_GT(text->GetLineCount(), wrapped);
    text->SetRichText(words.c_str(), 0);  // no wrapping: only line breaks count
    EXPECT_EQ(text->GetLineCount(), 1);
    text->SetRichText(L"<text>更新已安装完成。是否立即重新启动 Velquist-Dureza？更新已安装完成。",
                      1);
    // Chinese text has hardly any spaces, so it has to break between characters to fit.
    EXPECT_GE(text->GetLineCount(), 2);
    text->SetText(L"");
    // An empty text has no lines at all, not one empty line.
    EXPECT_EQ(text->GetLineCount(), 0);
}

// The updater's worker changes the main window's elements while the main thread paints.
TEST_F(SkinnedWindow, ElementsChangeFromAWorkerWhileTheWindowPaints) {
    IUIPlugin* bar = Get(L"luautoupdate_window_progress_schedule");
    IUIPlugin* info = Get(L"luautoupdate_window_static_info");
    IUIPlugin* cancel = Get(L"luautoupdate_window_button_cancel");
    std::atomic<bool> done{false};
    std::thread worker([&] {
        // i % 101 runs through each percentage from 0 to 100, again and again.
        for (int i = 0; i < 3000; ++i) {
            bar->SetProgressValue(i % 101);
            // Asks for painting at once, but off the window's thread this only marks the area, so
            // the worker never waits for the main thread.
            Plugin_Redraw(bar, 1);
            const std::wstring text = L"正在更新 " + std::to_wstring(i % 101) + L"%";
            info->SetText(text.c_str());
            Plugin_Redraw(info, 1);
            cancel->SetDisabled(i & 1);
            // Moves the button among three places, -104 to -106, so its area keeps changing while
            // the window is painted.
            cancel->SetLeft(-104 - (i % 3));
            Plugin_Resize(cancel, 0);
            // Lays the text out on this thread, using the same lines that painting needs on the
            // other.
            info->GetLineCount();
        }
        // Final values that don't depend on timing, set before `done`, so the checks at the end
        // have something fixed to compare with.
        bar->SetProgressValue(100);
        info->SetText(L"正在更新 100%");
        done = true;
    });
    int paints = 0;
    while (!done) {
        // RDW_UPDATENOW paints within the call, so this loop needs no message handling of its own.
        // PixelAt then adds a second way of painting.
        RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
        PixelAt(10, 10);
        ++paints;
    }
    ui_test::PumpFor(20);
    worker.join();
    // Shows that the painting really overlapped with the worker's changes.
    EXPECT_GT(paints, 5);
    EXPECT_EQ(bar->GetProgressValue(), 100);
    EXPECT_EQ(TextOf(info), L"正在更新 100%");
}

// Holds the engine's first InvalidateRect on one thread: the moment an export has found its
// element and is using it.
namespace pause_in_use {

std::unique_ptr<luau_test::ImportHook> g_hook;
// The thread to be held, or 0 for none.
std::atomic<DWORD> g_thread{0};
HANDLE g_inUse = nullptr;
HANDLE g_resume = nullptr;

// Takes the place of InvalidateRect for the engine's calls and passes each one on to the original,
// after a pause if it comes from the chosen thread.
BOOL WINAPI Invalidate(HWND hwnd, const RECT* rect, BOOL erase) {
    DWORD self = GetCurrentThreadId();
    // Succeeds only on the chosen thread and clears the choice in the same step, so its later
    // calls run through. On any other thread the exchange fails and merely overwrites the local
    // copy.
    if (g_thread.compare_exchange_strong(self, 0)) {
        SetEvent(g_inUse);
        // The limit keeps a failed test from hanging for good.
        WaitForSingleObject(g_resume, 30000);
    }
    return reinterpret_cast<decltype(&InvalidateRect)>(g_hook->original())(hwnd, rect, erase);
}

}  // namespace pause_in_use

// Handles the calling thread's messages until `event` is set or `ms` have passed: all of them,
// or only those other threads send (an Unload's detach), so that no painting, which takes the
// window's lock, runs meanwhile.
bool PumpUntilSet(HANDLE event, DWORD ms, bool sentOnly) {
    // A fixed end time, so messages that keep arriving can't stretch the wait.
    const ULONGLONG until = GetTickCount64() + ms;
    for (ULONGLONG now = GetTickCount64(); now < until; now = GetTickCount64()) {
        // The event is the only handle, so WAIT_OBJECT_0 means that it is set. Other results mean
        // that a message is waiting or the time is up.
        if (MsgWaitForMultipleObjects(1, &event, FALSE, static_cast<DWORD>(until - now),
                                      sentOnly ? QS_SENDMESSAGE : QS_ALLINPUT) == WAIT_OBJECT_0) {
            return true;
        }
        if (sentOnly) {
            MSG message;
            // Looking at the queue is enough to have messages sent by other threads handled.
            // PM_NOREMOVE and the filter leave the posted ones where they are.
            PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
        } else {
            ui_test::PumpPending();
        }
    }
    // The event may have been set while the last messages were handled.
    return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

// The updater's worker redraws and focuses elements while the main thread may unload the engine
// at its end: Unload, which deletes the elements, waits until such a call is done with its
// element.
TEST_F(SkinnedWindow, UnloadWaitsForAWorkerUsingAnElement) {
    // Both calls reach InvalidateRect while they hold the registry lock, and that is where the
    // hook stops them.
    const struct {
        const char* name;
        void (*call)(HWND, IUIPlugin*);
    } cases[] = {
        {"redraw", [](HWND, IUIPlugin* e) { Plugin_Redraw(e, 1); }},
        {"focus", [](HWND hwnd, IUIPlugin* e) { SetFocusPlugin(hwnd, e, 1); }},
    };
    // Resets itself when a wait succeeds, which readies it for the next case. The other two stay
    // set once signalled, so each round resets them by hand.
    const UniqueHandle inUse(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    const UniqueHandle resume(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const UniqueHandle unloaded(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    pause_in_use::g_inUse = inUse.get();
    pause_in_use::g_resume = resume.get();
    pause_in_use::g_hook = std::make_unique<luau_test::ImportHook>(
        "user32.dll", "InvalidateRect", reinterpret_cast<void*>(&pause_in_use::Invalidate),
        GetModuleHandleW(L"Skorrin.dll"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The round before unloaded the root, but the window lives on without a skin and can be
        // given one again.
        if (!root_) {
            root_ = LoadUI(L"LuAutoUpdate", 2052, 1, L"");
            ASSERT_NE(root_, nullptr) << LoadError();
            ASSERT_TRUE(WindowManager_Attach(root_, hwnd_, L"luautoupdate_window"));
        }
        IUIPlugin* cancel = Get(L"luautoupdate_window_button_cancel");
        ASSERT_NE(cancel, nullptr);
        ResetEvent(resume.get());
        ResetEvent(unloaded.get());
        std::thread worker([&] {
            // Set right before the call, so the invalidations made earlier by other threads pass
            // unhindered.
            pause_in_use::g_thread = GetCurrentThreadId();
            c.call(hwnd_, cancel);
        });
        // From here on the worker is known to stand inside the export, in the middle of using the
        // element.
        ASSERT_EQ(WaitForSingleObject(inUse.get(), 10000), WAIT_OBJECT_0);
        // Unload gets a thread of its own because this one owns the window and has to stay free to
        // answer the detach message.
        std::thread unloader([&] {
            root_->Unload();
            SetEvent(unloaded.get());
        });
        // A second for Unload to get past the call (the focus holds the window's lock too); then
        // the call ends and Unload may finish.
        const bool unloadedDuringTheCall = PumpUntilSet(unloaded.get(), 1000, true);
        // Only now may the worker finish, which frees the registry lock for Unload. The wait below
        // handles all messages, so the detach gets its answer.
        SetEvent(resume.get());
        worker.join();
        EXPECT_TRUE(PumpUntilSet(unloaded.get(), 20000, false));
        unloader.join();
        // The root is deleted. Null makes the next round load a new one and keeps TearDown from
        // unloading it again.
        root_ = nullptr;
        EXPECT_FALSE(unloadedDuringTheCall) << "the element was deleted while in use";
    }
    // Dropped only after both threads of each round have ended, so none is still inside the
    // replacement.
    pause_in_use::g_hook.reset();
}

TEST_F(SkinnedWindow, ElementsOutliveTheirWindowSafelyAndUnloadDetaches) {
    IUIPlugin* close = Get(L"sysClose");
    DestroyWindow(hwnd_);
    // The window has left the registry, though the root still keeps its elements.
    EXPECT_EQ(GetPluginByName(hwnd_, L"sysClose"), nullptr);
    // A late call through a kept pointer changes nothing visible and does not crash.
    close->SetDisabled(1);
    Plugin_Redraw(close, 1);
    hwnd_ = MakeHost();
    // The same root takes a second window; the first one's destruction doesn't use it up.
    ASSERT_TRUE(WindowManager_Attach(root_, hwnd_, L"msgtip_window"));
    ASSERT_NE(Get(L"msgtip_control_richtext_text"), nullptr);
    // The root now has one destroyed window and one live one, and only the live one is asked to
    // detach.
    root_->Unload();
    root_ = nullptr;
    EXPECT_EQ(Get(L"msgtip_control_richtext_text"), nullptr);
    // The window lives on without the skin.
    ui_test::PumpFor(20);
    EXPECT_TRUE(IsWindow(hwnd_));
    POINT caption{100, 10};
    ClientToScreen(hwnd_, &caption);
    // With the skin this kind of point gave HTCAPTION. HTCLIENT shows that the window's own
    // procedure answers again.
    EXPECT_EQ(SendMessageW(hwnd_, WM_NCHITTEST, 0, MAKELPARAM(caption.x, caption.y)), HTCLIENT);
}

}  // namespace
