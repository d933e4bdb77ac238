#pragma once
// One owner for every Win32 handle: closed exactly once, when the holder goes or is reset.

#include <windows.h>
#include <bcrypt.h>
#include <oleauto.h>

#include <cstdint>
#include <utility>

// Handle kinds differ in their type, their close function and the values that mean "none":
// null for most; for files and searches INVALID_HANDLE_VALUE, which the holder stores for none,
// and null too, which some calls give for a failure.
template <typename T, auto CloseFn, std::intptr_t InvalidValue = 0>
class UniqueAny {
  public:
    using pointer = T;

    UniqueAny() noexcept = default;
    explicit UniqueAny(T value) noexcept : value_(IsNone(value) ? Invalid() : value) {}
    UniqueAny(const UniqueAny&) = delete;
    UniqueAny& operator=(const UniqueAny&) = delete;
    UniqueAny(UniqueAny&& other) noexcept : value_(other.release()) {}
    UniqueAny& operator=(UniqueAny&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueAny() { reset(); }

    static T Invalid() noexcept { return reinterpret_cast<T>(InvalidValue); }

    T get() const noexcept { return value_; }
    bool is_valid() const noexcept { return !IsNone(value_); }
    explicit operator bool() const noexcept { return is_valid(); }

    // Keeps the last error: a failure read after the holder let go of a handle is still the
    // failure of the call that mattered.
    void reset(T value = Invalid()) noexcept {
        T old = std::exchange(value_, IsNone(value) ? Invalid() : value);
        if (IsNone(old)) return;
        const DWORD error = ::GetLastError();
        CloseFn(old);
        ::SetLastError(error);
    }
    [[nodiscard]] T release() noexcept {
        const T value = std::exchange(value_, Invalid());
        return IsNone(value) ? Invalid() : value;
    }

    // For APIs that return the handle through an out parameter.
    T* put() noexcept {
        reset();
        return &value_;
    }

  private:
    static bool IsNone(T value) noexcept {
        return value == Invalid() || value == reinterpret_cast<T>(std::intptr_t{0});
    }

    T value_ = Invalid();
};

using UniqueHandle = UniqueAny<HANDLE, &::CloseHandle>;  // processes, threads, events, semaphores
using UniqueFile = UniqueAny<HANDLE, &::CloseHandle, -1>;
using UniqueFindFile = UniqueAny<HANDLE, &::FindClose, -1>;
using UniqueHkey = UniqueAny<HKEY, &::RegCloseKey>;
using UniqueModule = UniqueAny<HMODULE, &::FreeLibrary>;
using UniqueIcon = UniqueAny<HICON, &::DestroyIcon>;
using UniqueDesktop = UniqueAny<HDESK, &::CloseDesktop>;
using UniqueWindowStation = UniqueAny<HWINSTA, &::CloseWindowStation>;
// GDI objects made by the program (never ones from GetStockObject), and memory device contexts.
using UniqueFont = UniqueAny<HFONT, &::DeleteObject>;
using UniqueBrush = UniqueAny<HBRUSH, &::DeleteObject>;
using UniquePen = UniqueAny<HPEN, &::DeleteObject>;
using UniqueBitmap = UniqueAny<HBITMAP, &::DeleteObject>;
using UniqueDc = UniqueAny<HDC, &::DeleteDC>;

// CNG objects: an algorithm provider (closed with flags 0), a hash and a key.
inline void CloseBcryptAlgorithm(BCRYPT_ALG_HANDLE algorithm) {
    ::BCryptCloseAlgorithmProvider(algorithm, 0);
}
using UniqueBcryptAlgorithm = UniqueAny<BCRYPT_ALG_HANDLE, &CloseBcryptAlgorithm>;
using UniqueBcryptHash = UniqueAny<BCRYPT_HASH_HANDLE, &::BCryptDestroyHash>;
using UniqueBcryptKey = UniqueAny<BCRYPT_KEY_HANDLE, &::BCryptDestroyKey>;

// Texts the system hands over for the caller to free with GlobalFree (WinHTTP's proxy records).
using UniqueGlobalText = UniqueAny<wchar_t*, &::GlobalFree>;

// The argument vector of CommandLineToArgvW, freed with LocalFree.
using UniqueArgv = UniqueAny<wchar_t**, &::LocalFree>;
// Texts and security descriptors of the SDDL conversions, freed with LocalFree too.
using UniqueLocalText = UniqueAny<wchar_t*, &::LocalFree>;
using UniqueLocalDescriptor = UniqueAny<PSECURITY_DESCRIPTOR, &::LocalFree>;
// A view of a file mapping (MapViewOfFile).
using UniqueMappedView = UniqueAny<void*, &::UnmapViewOfFile>;

// COM: an interface pointer holds one reference, given back once; a BSTR is freed once.
template <typename Interface>
void ReleaseInterface(Interface* object) {
    object->Release();
}
template <typename Interface>
using UniqueCom = UniqueAny<Interface*, &ReleaseInterface<Interface>>;
using UniqueBstr = UniqueAny<BSTR, &::SysFreeString>;

// Device contexts that are given back rather than deleted, and a selection into a context: each
// holder ends what its constructor began. Not movable: they live for one block of drawing.

// BeginPaint ... EndPaint, for WM_PAINT.
class UniquePaintDc {
  public:
    explicit UniquePaintDc(HWND window) noexcept : window_(window) {
        dc_ = ::BeginPaint(window, &paint_);
    }
    ~UniquePaintDc() {
        if (dc_) ::EndPaint(window_, &paint_);
    }
    UniquePaintDc(const UniquePaintDc&) = delete;
    UniquePaintDc& operator=(const UniquePaintDc&) = delete;

    HDC get() const noexcept { return dc_; }
    explicit operator bool() const noexcept { return dc_ != nullptr; }
    const PAINTSTRUCT& paint() const noexcept { return paint_; }

  private:
    HWND window_;
    PAINTSTRUCT paint_{};
    HDC dc_ = nullptr;
};

// GetDC ... ReleaseDC, of a window or (null) of the screen.
class UniqueWindowDc {
  public:
    explicit UniqueWindowDc(HWND window) noexcept : window_(window), dc_(::GetDC(window)) {}
    ~UniqueWindowDc() {
        if (dc_) ::ReleaseDC(window_, dc_);
    }
    UniqueWindowDc(const UniqueWindowDc&) = delete;
    UniqueWindowDc& operator=(const UniqueWindowDc&) = delete;

    HDC get() const noexcept { return dc_; }
    explicit operator bool() const noexcept { return dc_ != nullptr; }

  private:
    HWND window_;
    HDC dc_;
};

// SelectObject, and the object it replaced selected again at the end. Selecting null does
// nothing, so an optional font or pen needs no branch at the caller.
class UniqueSelectObject {
  public:
    UniqueSelectObject(HDC dc, HGDIOBJ object) noexcept
        : dc_(dc), old_(dc && object ? ::SelectObject(dc, object) : nullptr) {}
    ~UniqueSelectObject() {
        if (old_ && old_ != HGDI_ERROR) ::SelectObject(dc_, old_);
    }
    UniqueSelectObject(const UniqueSelectObject&) = delete;
    UniqueSelectObject& operator=(const UniqueSelectObject&) = delete;

  private:
    HDC dc_;
    HGDIOBJ old_;
};
