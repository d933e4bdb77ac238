// A stand-in for a publisher's setup program: signed at test time in various ways, and when
// started with a path it writes "setup ran" there, so a test sees that it ran.
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 0;
    HANDLE file = ::CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    const BOOL ok = ::WriteFile(file, "setup ran", 9, &written, nullptr);
    ::CloseHandle(file);
    return ok ? 0 : 1;
}
