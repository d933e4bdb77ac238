// What screen readers get from the skinned windows: the tree of the client area's object and the
// win events, read by a reader process of the tests' own through oleacc (a process apart, as a
// screen reader is), and the object's calls made in this process. Real windows, the real
// package, on a desktop of the test's own so that no other window takes the focus.
#include <gtest/gtest.h>

#include <ole2.h>
#include <oleacc.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "skorrin/accessible_test_support.h"
#include "skorrin/accessible_values.h"
#include "skorrin/skorrin.h"
#include "testing/test_support.h"
#include "ui/test_pump.h"

namespace {

using Lines = std::vector<std::string>;
using skorrin_test::EventWatch;
using skorrin_test::ReadTree;

std::vector<std::wstring> g_clicks;

LRESULT CALLBACK HostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_UINOTIFY) {
        auto* element = reinterpret_cast<IUIPlugin*>(wParam);
        if (reinterpret_cast<UINotifyInfo*>(lParam)->code == UIN_CLICK) {
            g_clicks.push_back(element->GetName());
        }
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

HWND MakeHost() { return ui_test::MakeTestWindow(L"SkorrinAccessibleHost", HostProc); }

struct Language {
    int id;
    const wchar_t* suffix;
    const char* name;
};

const Language kChinese{2052, L"", "zh"};
const Language kEnglish{1033, L"_en", "en"};

// The progress window as the download phase leaves it, read back as a reader reads it.
struct ProgressCase {
    Language language;
    const wchar_t* progressText;  // the updater's "<luautoupdate_Progress> 57%"
    Lines during;                 // a visible download: the cancel and close controls disabled
    Lines after;                  // cancel enabled and focused (Tab), minimize hidden
};

const ProgressCase kProgressCases[] = {
    {kChinese,
     L"正在更新 57%",
     {
         R"(dialog "Velquist-Dureza 更新" (focused, focusable))",
         R"(  push button "最小化" (normal))",
         R"(  push button "关闭" (unavailable))",
         R"(  static text "正在更新 57%" (read only))",
         R"(  progress bar "更新进度" (read only) value "57%")",
         R"(  static text "" (read only))",
         R"(  push button "取消" (unavailable))",
     },
     {
         R"(dialog "Velquist-Dureza 更新" (focusable))",
         R"(  push button "最小化" (invisible))",
         R"(  push button "关闭" (normal))",
         R"(  static text "正在更新 57%" (read only))",
         R"(  progress bar "更新进度" (read only) value "57%")",
         R"(  static text "" (read only))",
         R"(  push button "取消" (focused, focusable))",
     }},
    {kEnglish,
     L"Updating 57%",
     {
         R"(dialog "Velquist-Dureza Update" (focused, focusable))",
         R"(  push button "Minimize" (normal))",
         R"(  push button "Close" (unavailable))",
         R"(  static text "Updating 57%" (read only))",
         R"(  progress bar "Update progress" (read only) value "57%")",
         R"(  static text "" (read only))",
         R"(  push button "Cancel" (unavailable))",
     },
     {
         R"(dialog "Velquist-Dureza Update" (focusable))",
         R"(  push button "Minimize" (invisible))",
         R"(  push button "Close" (normal))",
         R"(  static text "Updating 57%" (read only))",
         R"(  progress bar "Update progress" (read only) value "57%")",
         R"(  static text "" (read only))",
         R"(  push button "Cancel" (focused, focusable))",
     }},
};

// A skinned progress window of this thread, shown, on the test's own desktop.
class SkinnedForReaders : public ::testing::Test {
  protected:
    void Open(const Language& language, const wchar_t* package = L"LuAutoUpdate") {
        ASSERT_TRUE(ui_test::UsePrivateDesktop());
        g_clicks.clear();
        root_ = LoadUI(package, language.id, 1, language.suffix);
        ASSERT_NE(root_, nullptr);
        hwnd_ = MakeHost();
        ASSERT_TRUE(WindowManager_Attach(root_, hwnd_, L"luautoupdate_window"));
    }
    void Show() {
        ShowWindow(hwnd_, SW_SHOW);
        EXPECT_TRUE(ui_test::PumpPosted());
    }
    void TearDown() override {
        if (hwnd_ && IsWindow(hwnd_)) DestroyWindow(hwnd_);
        if (root_) root_->Unload();
    }
    IUIPlugin* Get(const wchar_t* name) { return GetPluginByName(hwnd_, name); }
    void Key(WPARAM key) {
        PostMessageW(hwnd_, WM_KEYDOWN, key, 1);
        PostMessageW(hwnd_, WM_KEYUP, key, 0xC0000001);
        EXPECT_TRUE(ui_test::PumpPosted());
    }
    // As the updater's ShowProgress shows a percentage.
    void ShowPercent(int percent, const std::wstring& text) {
        IUIPlugin* bar = Get(L"luautoupdate_window_progress_schedule");
        bar->SetProgressValue(percent);
        Plugin_Redraw(bar, 1);
        IUIPlugin* info = Get(L"luautoupdate_window_static_info");
        info->SetText(text.c_str());
        Plugin_Redraw(info, 1);
    }

    IUIRoot* root_ = nullptr;
    HWND hwnd_ = nullptr;
};

void PrintTo(const ProgressCase& c, std::ostream* out) { *out << c.language.name; }

class ProgressWindowTree : public SkinnedForReaders,
                           public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(ProgressWindowTree, ReadsTheNamesRolesStatesAndValueInTheLanguage) {
    const ProgressCase& c = GetParam();
    Open(c.language);
    Show();
    ShowPercent(57, c.progressText);
    for (const wchar_t* name : {L"luautoupdate_window_button_cancel", L"sysClose"}) {
        Get(name)->SetDisabled(1);
    }
    EXPECT_EQ(ReadTree(hwnd_), c.during);

    for (const wchar_t* name : {L"luautoupdate_window_button_cancel", L"sysClose"}) {
        Get(name)->SetDisabled(0);
    }
    Get(L"sysMin")->SetVisible(0);
    Key(VK_TAB);
    ASSERT_TRUE(Get(L"luautoupdate_window_button_cancel")->IsFocused());
    EXPECT_EQ(ReadTree(hwnd_), c.after);
}

std::string ProgressCaseName(const ::testing::TestParamInfo<ProgressCase>& info) {
    return info.param.language.name;
}

INSTANTIATE_TEST_SUITE_P(Languages, ProgressWindowTree, ::testing::ValuesIn(kProgressCases),
                         ProgressCaseName);

// The number of lines that start with `prefix`.
int CountOf(const Lines& lines, const std::string& prefix) {
    int count = 0;
    for (const std::string& line : lines) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
}

TEST_F(SkinnedForReaders, EventsTellTheReaderOfTextValueFocusStateAndTheWindowOpening) {
    Open(kChinese);
    EventWatch watch;
    Show();
    EXPECT_TRUE(watch.WaitForPrefix(R"(dialogstart 0: dialog "Velquist-Dureza 更新")"));

    ShowPercent(30, L"正在更新 30%");
    EXPECT_TRUE(watch.WaitForPrefix(R"(value 4: progress bar "更新进度" (read only) value "30%")"));
    EXPECT_TRUE(watch.WaitForPrefix(R"(name 3: static text "正在更新 30%")"));
    // The same value again tells nothing; the next one does.
    ShowPercent(30, L"正在更新 30%");
    ShowPercent(31, L"正在更新 31%");
    EXPECT_TRUE(watch.WaitForPrefix(R"(name 3: static text "正在更新 31%")"));
    EXPECT_EQ(CountOf(watch.lines(), "value 4: "), 2);
    EXPECT_EQ(CountOf(watch.lines(), "name 3: "), 2);

    IUIPlugin* cancel = Get(L"luautoupdate_window_button_cancel");
    cancel->SetDisabled(1);
    EXPECT_TRUE(watch.WaitForPrefix(R"(state 6: push button "取消" (unavailable))"));
    cancel->SetDisabled(0);
    EXPECT_TRUE(watch.WaitForPrefix(R"(state 6: push button "取消" (focusable))"));
    Key(VK_TAB);
    EXPECT_TRUE(watch.WaitForPrefix(R"(focus 6: push button "取消" (focused, focusable))"));

    Get(L"sysMin")->SetVisible(0);
    EXPECT_TRUE(watch.WaitForPrefix(R"(hide 1: push button "最小化" (invisible))"));
    Get(L"luautoupdate_window")->SetText(L"新标题");
    EXPECT_TRUE(watch.WaitForPrefix(R"(name 0: dialog "新标题")"));
    ShowWindow(hwnd_, SW_HIDE);
    EXPECT_TRUE(watch.WaitForPrefix("dialogend 0: "));
}

// A focus moved while the window has no keyboard focus is told when it gets the focus.
TEST_F(SkinnedForReaders, TheFocusIsToldWhenTheWindowGetsTheKeyboardFocus) {
    Open(kEnglish);
    EventWatch watch;
    SetFocusPlugin(hwnd_, Get(L"luautoupdate_window_button_cancel"), 1);
    Show();
    EXPECT_TRUE(watch.WaitForPrefix(R"(focus 6: push button "Cancel" (focused, focusable))"));
}

// --- calls made in this process --------------------------------------------------------------

class Apartment {
  public:
    Apartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~Apartment() {
        if (SUCCEEDED(result_)) CoUninitialize();
    }
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;

  private:
    HRESULT result_;
};

template <typename T>
class Held {
  public:
    Held() = default;
    explicit Held(T* object) : object_(object) {}
    ~Held() { reset(); }
    Held(Held&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T** put() {
        reset();
        return &object_;
    }
    void reset() {
        if (object_) object_->Release();
        object_ = nullptr;
    }

  private:
    T* object_ = nullptr;
};

Held<IAccessible> ClientObjectOf(HWND window) {
    Held<IAccessible> object;
    EXPECT_EQ(AccessibleObjectFromWindow(window, static_cast<DWORD>(OBJID_CLIENT), IID_IAccessible,
                                         reinterpret_cast<void**>(object.put())),
              S_OK);
    return object;
}

VARIANT Child(long id) { return skorrin_test::ChildVariant(id); }

std::wstring NameOf(IAccessible* object, long id) {
    BSTR name = nullptr;
    if (FAILED(object->get_accName(Child(id), &name))) return L"";
    return skorrin_test::TakeBstr(name);
}

long Id(const VARIANT& v) { return v.vt == VT_I4 ? v.lVal : -1; }

TEST_F(SkinnedForReaders, LocationsHitsActionsNavigationAndFocusOfTheChildren) {
    Open(kChinese);
    Show();
    Apartment apartment;
    Held<IAccessible> object = ClientObjectOf(hwnd_);
    ASSERT_TRUE(object.get());
    long count = 0;
    EXPECT_EQ(object->get_accChildCount(&count), S_OK);
    EXPECT_EQ(count, 6);  // the picture-less progress window: every element is read

    const long cancelId = 6;
    IUIPlugin* cancel = Get(L"luautoupdate_window_button_cancel");
    RECT r;
    cancel->GetRect(&r);
    POINT corner{r.left, r.top};
    ClientToScreen(hwnd_, &corner);
    long x = 0, y = 0, w = 0, h = 0;
    EXPECT_EQ(object->accLocation(&x, &y, &w, &h, Child(cancelId)), S_OK);
    EXPECT_EQ(x, corner.x);
    EXPECT_EQ(y, corner.y);
    EXPECT_EQ(w, r.right - r.left);
    EXPECT_EQ(h, r.bottom - r.top);
    VARIANT hit;
    EXPECT_EQ(object->accHitTest(x + w / 2, y + h / 2, &hit), S_OK);
    EXPECT_EQ(Id(hit), cancelId);
    POINT caption{100, 10};  // the caption strip, where no element lies
    ClientToScreen(hwnd_, &caption);
    EXPECT_EQ(object->accHitTest(caption.x, caption.y, &hit), S_OK);
    EXPECT_EQ(Id(hit), CHILDID_SELF);
    EXPECT_EQ(object->accHitTest(caption.x - 200, caption.y - 100, &hit), S_FALSE);
    EXPECT_EQ(hit.vt, VT_EMPTY);

    BSTR action = nullptr;
    EXPECT_EQ(object->get_accDefaultAction(Child(cancelId), &action), S_OK);
    EXPECT_STREQ(action, L"按下");
    SysFreeString(action);
    EXPECT_EQ(object->get_accDefaultAction(Child(4), &action), DISP_E_MEMBERNOTFOUND);
    // The default action clicks, as the mouse does; not on a disabled button.
    EXPECT_EQ(object->accDoDefaultAction(Child(cancelId)), S_OK);
    EXPECT_TRUE(ui_test::PumpPosted());
    EXPECT_EQ(g_clicks, std::vector<std::wstring>{L"luautoupdate_window_button_cancel"});
    EXPECT_EQ(skorrin_test::PressChild(hwnd_, 1), S_OK);  // from another process: sysMin
    EXPECT_TRUE(ui_test::PumpPosted());
    EXPECT_EQ(g_clicks,
              (std::vector<std::wstring>{L"luautoupdate_window_button_cancel", L"sysMin"}));
    cancel->SetDisabled(1);
    EXPECT_EQ(object->accDoDefaultAction(Child(cancelId)), E_FAIL);
    EXPECT_EQ(object->accDoDefaultAction(Child(4)), DISP_E_MEMBERNOTFOUND);
    EXPECT_TRUE(ui_test::PumpPosted());
    EXPECT_EQ(g_clicks.size(), 2u);
    cancel->SetDisabled(0);

    VARIANT to;
    EXPECT_EQ(object->accNavigate(NAVDIR_FIRSTCHILD, Child(CHILDID_SELF), &to), S_OK);
    EXPECT_EQ(Id(to), 1);
    EXPECT_EQ(object->accNavigate(NAVDIR_LASTCHILD, Child(CHILDID_SELF), &to), S_OK);
    EXPECT_EQ(Id(to), cancelId);
    EXPECT_EQ(object->accNavigate(NAVDIR_NEXT, Child(2), &to), S_OK);
    EXPECT_EQ(Id(to), 3);
    EXPECT_EQ(object->accNavigate(NAVDIR_NEXT, Child(cancelId), &to), S_FALSE);
    EXPECT_EQ(object->accNavigate(NAVDIR_PREVIOUS, Child(1), &to), S_FALSE);

    Held<IDispatch> child;
    EXPECT_EQ(object->get_accChild(Child(1), child.put()), S_FALSE);  // a simple child
    EXPECT_EQ(child.get(), nullptr);
    for (long bad : {long{CHILDID_SELF}, 7L, -3L}) {
        EXPECT_EQ(object->get_accChild(Child(bad), child.put()), E_INVALIDARG) << bad;
    }
    BSTR name = nullptr;
    EXPECT_EQ(object->get_accName(Child(7), &name), E_INVALIDARG);
    VARIANT notAnId;
    VariantInit(&notAnId);
    EXPECT_EQ(object->get_accName(notAnId, &name), E_INVALIDARG);
    EXPECT_EQ(object->get_accName(Child(5), &name), S_FALSE);  // the empty transfer line
    EXPECT_EQ(name, nullptr);

    // The parent is the system's object of the whole window; the window is found from ours.
    Held<IDispatch> parent;
    ASSERT_EQ(object->get_accParent(parent.put()), S_OK);
    Held<IAccessible> frame;
    ASSERT_EQ(parent->QueryInterface(IID_IAccessible, reinterpret_cast<void**>(frame.put())), S_OK);
    HWND found = nullptr;
    EXPECT_EQ(WindowFromAccessibleObject(object.get(), &found), S_OK);
    EXPECT_EQ(found, hwnd_);

    // A reader may move the focus to a button.
    VARIANT focus;
    EXPECT_EQ(object->get_accFocus(&focus), S_OK);
    EXPECT_EQ(Id(focus), CHILDID_SELF);
    EXPECT_EQ(object->accSelect(SELFLAG_TAKEFOCUS, Child(cancelId)), S_OK);
    EXPECT_TRUE(cancel->IsFocused());
    EXPECT_EQ(object->get_accFocus(&focus), S_OK);
    EXPECT_EQ(Id(focus), cancelId);
    EXPECT_EQ(object->accSelect(SELFLAG_TAKEFOCUS, Child(4)), DISP_E_MEMBERNOTFOUND);
}

// A reader may keep the object as long as it likes: once the window has gone every call fails,
// and nothing of the window is touched, also after the package is unloaded.
TEST_F(SkinnedForReaders, AKeptObjectFailsOnceTheWindowHasGone) {
    Open(kChinese);
    Show();
    skorrin_test::HeldObject reader(hwnd_);
    ASSERT_TRUE(reader.WaitHeld());
    DestroyWindow(hwnd_);
    const Lines lines = reader.Finish();
    // Each call fails, with CO_E_OBJNOTCONNECTED from the object; Wine drops the window's stubs
    // with the window, so there its proxy fails first (RPC_S_UNKNOWN_IF).
    for (const std::string call : {"name ", "childCount ", "location ", "defaultAction "}) {
        const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.rfind(call, 0) == 0;
        });
        ASSERT_NE(found, lines.end()) << call;
        EXPECT_TRUE(*found == call + "0x800401FD" || *found == call + "0x800706B5") << *found;
    }
    EXPECT_EQ(lines.back(), "released");

    Apartment apartment;
    hwnd_ = MakeHost();
    ASSERT_TRUE(WindowManager_Attach(root_, hwnd_, L"msgtip_window"));
    Held<IAccessible> kept = ClientObjectOf(hwnd_);
    ASSERT_TRUE(kept.get());
    EXPECT_EQ(NameOf(kept.get(), 1), L"关闭");
    const HWND second = MakeHost();
    ASSERT_TRUE(WindowManager_Attach(root_, second, L"luautoupdate_window"));
    Held<IAccessible> detached = ClientObjectOf(second);
    ASSERT_TRUE(detached.get());
    DestroyWindow(hwnd_);
    hwnd_ = second;
    // Unloading detaches the live window and frees both windows' elements.
    root_->Unload();
    root_ = nullptr;
    for (IAccessible* object : {kept.get(), detached.get()}) {
        long count = 0;
        EXPECT_EQ(object->get_accChildCount(&count), CO_E_OBJNOTCONNECTED);
        BSTR name = nullptr;
        EXPECT_EQ(object->get_accName(Child(1), &name), CO_E_OBJNOTCONNECTED);
        EXPECT_EQ(name, nullptr);
        VARIANT state;
        EXPECT_EQ(object->get_accState(Child(CHILDID_SELF), &state), CO_E_OBJNOTCONNECTED);
        EXPECT_EQ(object->accDoDefaultAction(Child(1)), CO_E_OBJNOTCONNECTED);
    }
    kept.reset();
    detached.reset();
    // The window without its skin: the system's own object, which knows no elements.
    Held<IAccessible> plain = ClientObjectOf(second);
    long count = -1;
    EXPECT_EQ(plain->get_accChildCount(&count), S_OK);
    EXPECT_EQ(count, 0);
}

// A package without the keys, and with some of its own: "<element>_accname" first, then the
// element's text, then the engine's names of the caption controls in the language of the id.
TEST_F(SkinnedForReaders, NamesComeFromTheKeysElseTheTextElseTheEnginesOwn) {
    const std::wstring name = L"SkorrinNames" + std::to_wstring(GetCurrentProcessId());
    const std::wstring folder = luau_test::BinDir() + name;
    luau_test::CopyFolder(luau_test::BinDir() + L"LuAutoUpdate", folder);
    std::string texts = *luau_test::ReadFileBytes(folder + L"\\text_en.txt");
    for (const std::string key : {"sysMin_accname = Minimize\n", "sysClose_accname = Close\n"}) {
        const std::size_t at = texts.find(key);
        ASSERT_NE(at, std::string::npos) << key;
        texts.erase(at, key.size());
    }
    texts += "luautoupdate_window_button_cancel_accname = Stop the update\n";
    luau_test::WriteFileBytes(folder + L"\\text_en.txt", texts);

    // The English texts with a Chinese language id: the engine's names are the Chinese ones.
    Open(Language{2052, L"_en", "zh"}, name.c_str());
    Show();
    const Lines tree = ReadTree(hwnd_);
    DestroyWindow(hwnd_);
    root_->Unload();
    root_ = nullptr;
    Open(kEnglish, name.c_str());
    Show();
    const Lines english = ReadTree(hwnd_);
    luau_test::RemoveFolder(folder);

    ASSERT_EQ(tree.size(), 7u);
    EXPECT_EQ(tree[1], R"(  push button "最小化" (normal))");
    EXPECT_EQ(tree[2], R"(  push button "关闭" (normal))");
    EXPECT_EQ(tree[3], R"(  static text "Preparing the update…" (read only))");
    EXPECT_EQ(tree[4], R"(  progress bar "Update progress" (read only) value "0%")");
    EXPECT_EQ(tree[6], R"(  push button "Stop the update" (focusable))");
    ASSERT_EQ(english.size(), 7u);
    EXPECT_EQ(english[1], R"(  push button "Minimize" (normal))");
    EXPECT_EQ(english[2], R"(  push button "Close" (normal))");
}

// The updater's worker changes the elements while the reader reads them on the window's thread.
TEST_F(SkinnedForReaders, ReadsWhileAWorkerChangesTheElements) {
    Open(kChinese);
    Show();
    EventWatch watch;
    IUIPlugin* bar = Get(L"luautoupdate_window_progress_schedule");
    IUIPlugin* info = Get(L"luautoupdate_window_static_info");
    IUIPlugin* cancel = Get(L"luautoupdate_window_button_cancel");
    std::atomic<bool> stop{false};
    const HDESK desktop = GetThreadDesktop(GetCurrentThreadId());
    std::thread worker([&] {
        // On the window's desktop, as the updater's worker is: hooks are per desktop.
        SetThreadDesktop(desktop);
        for (int i = 0; !stop; ++i) {
            bar->SetProgressValue(i % 101);
            const std::wstring text = L"正在更新 " + std::to_wstring(i % 101) + L"%";
            info->SetText(text.c_str());
            cancel->SetDisabled(i & 1);
            Plugin_Redraw(bar, 0);
        }
    });
    std::vector<Lines> trees;
    for (int i = 0; i < 3; ++i) trees.push_back(ReadTree(hwnd_));
    EXPECT_TRUE(watch.WaitForPrefix("value 4: "));
    stop = true;
    worker.join();
    for (const Lines& tree : trees) {
        ASSERT_EQ(tree.size(), 7u);
        EXPECT_EQ(tree[3].rfind(R"(  static text "正在更新 )", 0), 0u) << tree[3];
        EXPECT_EQ(tree[4].rfind(R"(  progress bar "更新进度" (read only) value ")", 0), 0u)
            << tree[4];
        EXPECT_EQ(tree[6].rfind(R"(  push button "取消" ()", 0), 0u) << tree[6];
    }
}

}  // namespace
