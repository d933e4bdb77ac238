#pragma once
// One owner for every Win32 handle: closed exactly once, when the holder goes or is reset.

#include <windows.h>
#include <bcrypt.h>
#include <winhttp.h>

#include <cstdint>
#include <utility>

// Handle kinds differ in their type, their close function and the value that means "none"
// (null for most, INVALID_HANDLE_VALUE for files and searches).
template <typename T, auto CloseFn, std::intptr_t InvalidValue = 0>
class UniqueAny {
  public:
    using pointer = T;

    UniqueAny() noexcept = default;
    explicit UniqueAny(T value) noexcept : value_(value) {}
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
    bool is_valid() const noexcept { return value_ != Invalid(); }
    explicit operator bool() const noexcept { return is_valid(); }

    void reset(T value = Invalid()) noexcept {
        T old = std::exchange(value_, value);
        if (old != Invalid()) CloseFn(old);
    }
    [[nodiscard]] T release() noexcept { return std::exchange(value_, Invalid()); }

    // For APIs that return the handle through an out parameter.
    T* put() noexcept {
        reset();
        return &value_;
    }

  private:
    T value_ = Invalid();
};

using UniqueHandle = UniqueAny<HANDLE, &::CloseHandle>;  // processes, threads, events, semaphores
using UniqueFile = UniqueAny<HANDLE, &::CloseHandle, -1>;
using UniqueFindFile = UniqueAny<HANDLE, &::FindClose, -1>;
using UniqueHkey = UniqueAny<HKEY, &::RegCloseKey>;
using UniqueInternet = UniqueAny<HINTERNET, &::WinHttpCloseHandle>;
using UniqueModule = UniqueAny<HMODULE, &::FreeLibrary>;
using UniqueIcon = UniqueAny<HICON, &::DestroyIcon>;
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
