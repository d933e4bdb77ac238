// The skinned windows at the display scale they are shown at. dpi_test.sh runs this program
// three times, with the prefix's display at 96, 144 and 192 DPI (LUAU_TEST_DPI names it), and
// the program declares per-monitor DPI awareness as the updater does.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_handle.h"
#include "skorrin/bitmap_file.h"
#include "skorrin/skorrin.h"
#include "testing/test_support.h"
#include "ui/message_box.h"
#include "ui/test_pump.h"
#include "ui/ui_root.h"
#include "ui/window_base.h"

namespace {

// The ids are Windows language ids: 2052 is Simplified Chinese, 1033 US English. LoadUI takes the
// id and the suffix together.
struct Language {
    int id;
    const wchar_t* suffix;
};
const Language kLanguages[] = {{2052, L""}, {1033, L"_en"}};

// Gives 0 when the variable is missing or is not a number. SetUp fails on 0, so a run outside
// dpi_test.sh cannot pass unnoticed.
int TestDpi() {
    wchar_t value[16] = {};
    if (!GetEnvironmentVariableW(L"LUAU_TEST_DPI", value, 16)) return 0;
    return _wtoi(value);
}

// A client rectangle starts at 0, 0, so its right and bottom are the size.
SIZE ClientSize(HWND window) {
    RECT r{};
    GetClientRect(window, &r);
    return SIZE{r.right, r.bottom};
}

// In pixels, after scaling and anchoring, whereas GetLeft, GetTop, GetWidth and GetHeight give the
// unscaled units. ExpectScaled compares the two.
RECT RectOf(IUIPlugin* element) {
    RECT r{};
    element->GetRect(&r);
    return r;
}

SIZE ExtentOf(IUIPlugin* element) {
    SIZE extent{};
    element->GetTextExtent(&extent);
    return extent;
}

// Holds the scale under test and the windows and packages that Skinned creates, until TearDown
// releases them. A test may call Skinned several times; root_ is then the latest package, and
// roots_ keeps the earlier ones too.
class AtDisplayScale : public ::testing::Test {
  protected:
    void SetUp() override {
        dpi_ = TestDpi();
        ASSERT_GT(dpi_, 0) << "run by dpi_test.sh, which sets LUAU_TEST_DPI";
        const UniqueWindowDc screen(nullptr);
        // At another DPI the expectations would be computed for the wrong scale, so the test stops
        // here.
        ASSERT_EQ(GetDeviceCaps(screen.get(), LOGPIXELSY), dpi_)
            << "the display is not at " << dpi_ << " DPI";
        // 96 DPI is 100 %, so 144 gives 1.5 and 192 gives 2.
        factor_ = dpi_ / 96.0;
    }
    void TearDown() override {
        // Windows go first, as they are attached to the packages. The global root is then cleared
        // before the packages unload, so that it does not keep pointing at one of them.
        for (HWND window : windows_) DestroyWindow(window);
        SetUiRoot(nullptr);
        for (IUIRoot* root : roots_) root->Unload();
    }

    // A window of the package in that language, drawn by the skin window `skin`; null when the
    // package does not load. root_ is that package.
    HWND Skinned(const Language& language, const wchar_t* skin) {
        root_ = LoadUI(L"LuAutoUpdate", language.id, 1, language.suffix);
        // A fatal gtest assertion needs a function that returns void, so this one records the
        // failure and returns null for the caller to assert on.
        EXPECT_NE(root_, nullptr);
        if (!root_) return nullptr;
        roots_.push_back(root_);
        // Any window of this thread will do: the skin draws all of it.
        HWND window = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                      GetModuleHandleW(nullptr), nullptr);
        windows_.push_back(window);
        EXPECT_TRUE(WindowManager_Attach(root_, window, skin)) << luau_test::Narrow(skin);
        return window;
    }

    // Each edge of the element lies within half a pixel of its place in units times the scale,
    // counted from the window edge it is anchored to; its size within a pixel.
    void ExpectScaled(HWND window, IUIPlugin* element, double factor) {
        const SIZE client = ClientSize(window);
        const RECT r = RectOf(element);
        // A negative left or top means the element is placed from the right or bottom edge of the
        // client area.
        const double left = element->GetLeft(), top = element->GetTop();
        const double width = element->GetWidth(), height = element->GetHeight();
        const std::wstring name = element->GetName();
        // near_ is the left or top edge and far_ the right or bottom one, so one set of checks
        // serves both axes.
        const auto expectEdges = [&](double start, double length, int clientLength, LONG near_,
                                     LONG far_, const char* axis) {
            if (start >= 0) {
                // At 1.5, start 15 and length 25 put the edges at 22.5 and 60, so the near edge
                // may be 22 or 23 and the far edge must be 60.
                EXPECT_NEAR(near_, start * factor, 0.5) << axis;
                EXPECT_NEAR(far_, (start + length) * factor, 0.5) << axis;
            } else {
                // Anchored: the distances to the right or bottom edge scale.
                EXPECT_NEAR(clientLength - near_, -start * factor, 0.5) << axis;
                // At 1.5, start -30 and length 20 put the near edge 45 pixels from the client's
                // far side and this edge (30 - 20) * 1.5 = 15 pixels from it.
                EXPECT_NEAR(clientLength - far_, (-start - length) * factor, 0.5) << axis;
            }
            // Each edge may be rounded by half a pixel on its own, so the length may differ by a
            // whole one.
            EXPECT_NEAR(far_ - near_, length * factor, 1.0) << axis;
        };
        SCOPED_TRACE(luau_test::Narrow(name));
        expectEdges(left, width, client.cx, r.left, r.right, "horizontal");
        expectEdges(top, height, client.cy, r.top, r.bottom, "vertical");
    }

    // The text, laid out at this scale, needs no more room than its element has.
    void ExpectTextFits(IUIPlugin* element) {
        const RECT r = RectOf(element);
        const SIZE extent = ExtentOf(element);
        const std::wstring name = element->GetName();
        // An extent left at zero would meet both bounds below, so it is ruled out first.
        EXPECT_GT(extent.cy, 0) << luau_test::Narrow(name);
        EXPECT_LE(extent.cx, r.right - r.left) << luau_test::Narrow(name);
        EXPECT_LE(extent.cy, r.bottom - r.top) << luau_test::Narrow(name);
    }

    // Width and height are units at 96 DPI and describe the whole window, not its client area.
    void ExpectWindowSize(HWND window, int width, int height, double factor) {
        RECT r{};
        GetWindowRect(window, &r);
        EXPECT_NEAR(r.right - r.left, width * factor, 0.5);
        EXPECT_NEAR(r.bottom - r.top, height * factor, 0.5);
    }

    int dpi_ = 0;
    double factor_ = 1;
    IUIRoot* root_ = nullptr;
    std::vector<IUIRoot*> roots_;
    std::vector<HWND> windows_;
};

const wchar_t* const kProgressElements[] = {L"luautoupdate_window",
                                            L"sysMin",
                                            L"sysClose",
                                            L"luautoupdate_window_static_info",
                                            L"luautoupdate_window_progress_schedule",
                                            L"luautoupdate_window_static_transfer",
                                            L"luautoupdate_window_button_cancel"};

TEST_F(AtDisplayScale, ProgressWindowScalesKeepsItsAnchorsAndSitsMidScreen) {
    for (const Language& language : kLanguages) {
        HWND window = Skinned(language, L"luautoupdate_window");
        ASSERT_NE(window, nullptr);
        // At 144 DPI this asks for 600 x 249 pixels.
        ExpectWindowSize(window, 400, 166, factor_);
        for (const wchar_t* name : kProgressElements) {
            IUIPlugin* element = GetPluginByName(window, name);
            ASSERT_NE(element, nullptr);
            ExpectScaled(window, element, factor_);
        }
        ExpectTextFits(GetPluginByName(window, L"luautoupdate_window_static_info"));
        ExpectTextFits(GetPluginByName(window, L"luautoupdate_window_button_cancel"));
        // The title runs up to the caption's first control.
        const RECT title = RectOf(GetPluginByName(window, L"luautoupdate_window"));
        const RECT controls = RectOf(GetPluginByName(window, L"sysMin"));
        // Four units stay free between the title text and sysMin, which is 6 pixels at 144 DPI.
        EXPECT_LE(ExtentOf(GetPluginByName(window, L"luautoupdate_window")).cx,
                  controls.left - 4 * factor_ - title.left);
        // No percentage from 0 to 100 has more digits than this one, so it is the tightest case
        // for the label.
        const std::wstring progress =
            std::wstring(root_->GetText(L"luautoupdate_Progress")) + L" 100%";
        GetPluginByName(window, L"luautoupdate_window_static_info")->SetText(progress.c_str());
        ExpectTextFits(GetPluginByName(window, L"luautoupdate_window_static_info"));

        // Centred on the work area, as at 100 %.
        MONITORINFO monitor{};
        monitor.cbSize = sizeof(monitor);
        ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor));
        RECT r{};
        GetWindowRect(window, &r);
        const RECT& work = monitor.rcWork;
        // The sum of two opposite edges is twice the centre, so a difference of 2 allows one pixel
        // off centre without halving odd numbers.
        EXPECT_LE(std::abs((r.left + r.right) - (work.left + work.right)), 2);
        EXPECT_LE(std::abs((r.top + r.bottom) - (work.top + work.bottom)), 2);
    }
}

// key names a text of the package, and flags go to ShowMessageBox unchanged.
struct BoxCase {
    const wchar_t* key;
    UINT flags;
};
// The boxes the updater shows.
const BoxCase kBoxes[] = {{L"msgtip_tip_updatefail", 0x30},
                          {L"msgtip_tip_newversion", 0x00},
                          {L"msgtip_tip_restart", 0x04},
                          {L"msgtip_tip_haverunprogram", 0x45}};

// ShowMessageBox does not return until the box is closed, so a second thread has to find, check
// and close it. That thread sets checked only after going through all its checks, which lets the
// test tell a finished inspection from one that never found the box.
TEST_F(AtDisplayScale, MessageBoxesFitTheirTextsAndCentreOnTheirOwner) {
    for (const Language& language : kLanguages) {
        // As the updater: the box over the shown progress window.
        HWND owner = Skinned(language, L"luautoupdate_window");
        ASSERT_NE(owner, nullptr);
        IUIRoot* root = root_;
        SetUiRoot(root);
        ShowWindow(owner, SW_SHOW);
        for (const BoxCase& box : kBoxes) {
            SCOPED_TRACE(luau_test::Narrow(box.key) + " in " + std::to_string(language.id));
            std::atomic<bool> checked{false};
            // Taken on the thread that will run the box; inside the lambda the same call would
            // name the inspecting thread.
            const DWORD boxThread = GetCurrentThreadId();
            // The box runs modally on this thread; a person looks at it and closes it.
            std::thread person([&] {
                HWND shown = nullptr;
                luau_test::WaitUntil(
                    [&] {
                        // Finding the window is not enough: its skin must be attached and its
                        // owner disabled, or the checks could look at a box that is still being
                        // set up.
                        shown = ui_test::FindModalWindow(boxThread);
                        return shown && GetPluginByName(shown, L"msgtip_window") &&
                               !IsWindowEnabled(owner);
                    },
                    20000, 5);
                if (!shown) return;
                ExpectWindowSize(shown, 380, 196, factor_);
                for (const wchar_t* name :
                     {L"msgtip_control_richtext_text", L"msgtip_control_button_okbtn",
                      L"msgtip_control_button_cancelbtn", L"msgtip_control_button_messageboxpic",
                      L"sysClose"}) {
                    IUIPlugin* element = GetPluginByName(shown, name);
                    EXPECT_NE(element, nullptr);
                    if (element) ExpectScaled(shown, element, factor_);
                }
                ExpectTextFits(GetPluginByName(shown, L"msgtip_control_richtext_text"));
                ExpectTextFits(GetPluginByName(shown, L"msgtip_control_button_okbtn"));
                // Flags 0x30 and 0x00 have no low bits and skip this check; 0x04 and 0x45 have
                // some, so the cancel button's text must fit as well.
                if (box.flags & 0x0F) {
                    ExpectTextFits(GetPluginByName(shown, L"msgtip_control_button_cancelbtn"));
                }
                RECT ownRect{}, ownerRect{};
                GetWindowRect(shown, &ownRect);
                GetWindowRect(owner, &ownerRect);
                EXPECT_LE(
                    std::abs((ownRect.left + ownRect.right) - (ownerRect.left + ownerRect.right)),
                    2);
                EXPECT_LE(
                    std::abs((ownRect.top + ownRect.bottom) - (ownerRect.top + ownerRect.bottom)),
                    2);
                checked = true;
                // Posted rather than sent, so this thread does not wait for the box to handle its
                // own closing.
                PostMessageW(shown, WM_SYSCOMMAND, SC_CLOSE, 0);
            });
            const int answer = ShowMessageBox(root->GetText(L"msgtip_tip_title"), owner,
                                              root->GetText(box.key), box.flags);
            // The lambda uses locals of this loop by reference, so the thread must end before they
            // go out of scope and before checked is read.
            person.join();
            EXPECT_TRUE(checked);
            // Closing the box through the system command is expected to answer 1 for each set of
            // flags in kBoxes.
            EXPECT_EQ(answer, 1);
        }
    }
}

// WM_DPICHANGED carries the new DPI in both halves of wParam and points to the suggested window
// rectangle in lParam. Sending it directly stands in for a move to another monitor, so one display
// is enough.
TEST_F(AtDisplayScale, AnotherMonitorsDpiTakesTheSuggestedRectangleAndRelaysOut) {
    HWND window = Skinned(kLanguages[1], L"msgtip_window");
    IUIPlugin* text = GetPluginByName(window, L"msgtip_control_richtext_text");
    ASSERT_NE(text, nullptr);
    // The last argument turns wrapping on, so the text breaks at the element's width and its
    // height depends on the layout.
    text->SetRichText((std::wstring(L"<text ParagraphSpace=\"7\" Font=\"font_default\">") +
                       root_->GetText(L"msgtip_tip_haverunprogram"))
                          .c_str(),
                      1);
    const SIZE before = ExtentOf(text);
    RECT unchanged{};
    GetWindowRect(window, &unchanged);

    // The same DPI again moves nothing, whatever the rectangle.
    RECT elsewhere{10, 10, 20, 20};
    SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(dpi_, dpi_),
                 reinterpret_cast<LPARAM>(&elsewhere));
    RECT now{};
    GetWindowRect(window, &now);
    EXPECT_TRUE(EqualRect(&now, &unchanged));

    // 96 goes to 192, 144 to 96 and 192 to 144, so the three runs cover both growing and
    // shrinking.
    const int other = dpi_ == 96 ? 192 : dpi_ == 144 ? 96 : 144;
    const double factor = other / 96.0;
    // For a change to 144 DPI the size is 570 x 294 pixels.
    RECT suggested{30, 40, 30 + static_cast<int>(std::lround(380 * factor)),
                   40 + static_cast<int>(std::lround(196 * factor))};
    SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(other, other),
                 reinterpret_cast<LPARAM>(&suggested));
    GetWindowRect(window, &now);
    EXPECT_TRUE(EqualRect(&now, &suggested));
    for (const wchar_t* name : {L"msgtip_control_richtext_text", L"msgtip_control_button_okbtn",
                                L"msgtip_control_button_cancelbtn", L"sysClose"}) {
        // Uses the new factor, since factor_ still holds the display's scale.
        ExpectScaled(window, GetPluginByName(window, name), factor);
    }
    // The text was laid out again with the font of the new scale.
    const SIZE after = ExtentOf(text);
    // Font sizes are rounded and lines may break elsewhere at the new scale, so the height may be
    // off by a fifth.
    EXPECT_NEAR(after.cy, before.cy * other / static_cast<double>(dpi_), after.cy * 0.2);
    EXPECT_LE(after.cx, RectOf(text).right - RectOf(text).left);
}

// The icon as painted, against the variant of the package that is nearest the scale, laid over
// the white background as AlphaBlend does.
TEST_F(AtDisplayScale, IconsDrawTheNearestImageVariant) {
    HWND window = Skinned(kLanguages[0], L"msgtip_window");
    IUIPlugin* icon = GetPluginByName(window, L"msgtip_control_button_messageboxpic");
    ASSERT_NE(icon, nullptr);
    const RECT area = RectOf(icon);

    // The @2x file is expected from a scale of 1.5 on, so only the run at 96 DPI uses the plain
    // one.
    const bool twice = dpi_ >= 144;
    const auto file = luau_test::ReadFileBytes(luau_test::BinDir() + L"LuAutoUpdate\\images\\" +
                                               (twice ? L"info@2x.bmp" : L"info.bmp"));
    ASSERT_TRUE(file);
    std::string error;
    auto decoded = skorrin::DecodeBmp(*file, error);
    ASSERT_TRUE(decoded) << error;
    skorrin::Premultiply(*decoded);
    // The icon is 40 units square: 40, 60 or 80 pixels in the three runs.
    const int size = static_cast<int>(std::lround(40 * factor_));
    const skorrin::Bitmap expected = skorrin::Resample(*decoded, size, size);
    // The loops below use the same x and y for both images, so they must be equally wide.
    ASSERT_EQ(area.right - area.left, size);

    const SIZE client = ClientSize(window);
    const UniqueWindowDc screen(nullptr);
    const UniqueDc memory(CreateCompatibleDC(screen.get()));
    // Made from the screen DC, because a bitmap compatible with a fresh memory DC would be
    // monochrome.
    const UniqueBitmap bitmap(CreateCompatibleBitmap(screen.get(), client.cx, client.cy));
    // Declared after the DC and the bitmap, so it is destroyed before either of them.
    const UniqueSelectObject selected(memory.get(), bitmap.get());
    // Has the window paint its client area into the memory DC, so the pixels can be read although
    // the window was never shown.
    SendMessageW(window, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(memory.get()), PRF_CLIENT);
    int worst = 0;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const std::uint8_t* p = &expected.pixels[(static_cast<std::size_t>(y) * size + x) * 4];
            const COLORREF shown = GetPixel(memory.get(), area.left + x, area.top + y);
            // Blue, green, red, to match the byte order of Bitmap::pixels.
            const int channels[3] = {GetBValue(shown), GetGValue(shown), GetRValue(shown)};
            for (int c = 0; c < 3; ++c) {
                // The source is already multiplied by alpha, so only the white needs weighting: 50
                // at alpha 100 gives 50 + 155 = 205.
                const int over = p[c] + 255 * (255 - p[3]) / 255;
                worst = std::max(worst, std::abs(channels[c] - over));
            }
        }
    }
    // The bound leaves room for rounding in the blend. It applies to the worst channel, not an
    // average, so a single wrong pixel fails the test.
    EXPECT_LE(worst, 3);
}

}  // namespace
