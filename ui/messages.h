#pragma once
// The private window messages of the updater's main window. Threads reach the window only by
// these, posted but for WM_SETWINDOWSHOWN; every sender and receiver takes the numbers from here.

#include <windows.h>

// Icon callbacks of the shell and the tray tracker's hover and leave reports:
// wParam = icon id, lParam = mouse message.
inline constexpr UINT WM_TRAYNOTIFY = WM_USER + 256;  // 0x500
// Add the tray icon; a non-zero wParam also shows the window.
inline constexpr UINT WM_SHOWUI = WM_USER + 257;  // 0x501
// A download event: wParam = event, lParam = percentage for progress, else the library's value.
inline constexpr UINT WM_DOWNLOADEVENT = WM_USER + 258;  // 0x502

// To a message box (its window, on the thread that runs it): end now, as if answered with
// wParam. The main window sends it when the run ends while its worker shows a box.
inline constexpr UINT WM_ENDBOX = WM_USER + 259;  // 0x503

// From the worker, sent (it returns once done): wParam non-zero shows the window, 0 hides it.
// The main thread decides both, in order with WM_SHOWUI: a hide wins over a show request that
// was posted before it.
inline constexpr UINT WM_SETWINDOWSHOWN = WM_USER + 260;  // 0x504

// From the worker, between two transfers: the download events that follow fill the bar from
// wParam (never below where it stands once the events before are shown) to lParam. Posted, so
// that it is handled after every event of the transfer before it.
inline constexpr UINT WM_PROGRESSSPAN = WM_USER + 261;  // 0x505

static_assert(WM_TRAYNOTIFY == 0x500 && WM_SHOWUI == 0x501 && WM_DOWNLOADEVENT == 0x502);
