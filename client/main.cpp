// Velquist-Dureza.exe, a small stand-in of the program the updater keeps up to date. It keeps
// the client's side of the contract: it holds the running-marker semaphore, marks its window
// with the property of the same name, and restarts itself on the restart request. It shows the
// version written in version.txt beside it and logs each event to client.log beside it.

#include <windows.h>

#include <string>

#include "common/client_contract.h"
#include "common/paths.h"
#include "common/process_start.h"
#include "common/text.h"
#include "common/unique_handle.h"

namespace {

constexpr wchar_t kWindowClass[] = L"VelquistDurezaClient";
std::wstring g_version;

// One write per line, appended, so that two instances never interleave within a line.
void AppendLog(const std::wstring& line) {
    UniqueFile log(::CreateFileW((GetModuleDir() + L"client.log").c_str(), FILE_APPEND_DATA,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!log) return;
    const std::string bytes = WideToUtf8(line) + "\r\n";
    DWORD written = 0;
    ::WriteFile(log.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

std::wstring ReadVersion() {
    UniqueFile file(::CreateFileW((GetModuleDir() + L"version.txt").c_str(), GENERIC_READ,
                                  FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
    char bytes[256] = {};
    DWORD got = 0;
    if (!file || !::ReadFile(file.get(), bytes, sizeof(bytes) - 1, &got, nullptr)) {
        return L"(unknown)";
    }
    std::string text(bytes, got);
    text = text.substr(0, text.find_first_of("\r\n"));
    const std::wstring version = Utf8ToWide(text);
    return version.empty() ? L"(unknown)" : version;
}

void StartNewInstance() {
    if (const std::optional<std::wstring> self = ReadModulePath()) StartProcess(*self);
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_PAINT: {
            PAINTSTRUCT paint;
            HDC dc = ::BeginPaint(window, &paint);
            RECT area;
            ::GetClientRect(window, &area);
            const std::wstring text = L"Velquist-Dureza " + g_version;
            ::DrawTextW(dc, text.c_str(), -1, &area, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
            ::EndPaint(window, &paint);
            return 0;
        }
        case kClientRestartMessage:
            AppendLog(L"restart-request " + std::to_wstring(::GetCurrentProcessId()));
            StartNewInstance();
            ::DestroyWindow(window);
            return 0;
        case WM_DESTROY:
            ::RemovePropW(window, kClientRunningName);
            ::PostQuitMessage(0);
            return 0;
        default:
            return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
    UniqueHandle running(::CreateSemaphoreW(nullptr, 1, 1, kClientRunningName));
    AppendLog(L"start " + std::to_wstring(::GetCurrentProcessId()) + L" " + ::GetCommandLineW());
    g_version = ReadVersion();

    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    windowClass.lpszClassName = kWindowClass;
    ::RegisterClassExW(&windowClass);
    const std::wstring title = L"Velquist-Dureza " + g_version;
    HWND window =
        ::CreateWindowExW(0, kWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                          CW_USEDEFAULT, 360, 160, nullptr, nullptr, instance, nullptr);
    if (!window) return 1;
    ::SetPropW(window, kClientRunningName, reinterpret_cast<HANDLE>(1));
    ::ShowWindow(window, showCommand);

    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    return static_cast<int>(message.wParam);
}
