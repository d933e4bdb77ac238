#pragma once
// The patterns (http/header_pattern.h) that the HTTP client applies to answers, here so that the
// tests take the very ones it uses.

// The charset a Content-Type names.
inline constexpr wchar_t kCharsetPattern[] = L"charset={[A-Za-z0-9\\-_]+}";
// An announced body length.
inline constexpr wchar_t kLengthPattern[] = L"Content-Length: {[0-9]+}";
// Each cookie, up to its line's end.
inline constexpr wchar_t kCookiePattern[] = L"Set-Cookie:\\b*{.+?}\\n";
// A page that opens its html element must close it, or it was cut off.
inline constexpr wchar_t kHtmlOpenPattern[] = L"{<html>}";
inline constexpr wchar_t kHtmlClosePattern[] = L"{</html>}";
