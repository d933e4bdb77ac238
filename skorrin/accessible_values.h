#pragma once
// The values an IAccessible's caller passes and takes back, for the tests and their reader.

#include <windows.h>
#include <oleauto.h>

#include <string>

namespace skorrin_test {

// The VARIANT that names child `id` (CHILDID_SELF for the object itself).
inline VARIANT ChildVariant(long id) {
    VARIANT child;
    VariantInit(&child);
    child.vt = VT_I4;
    child.lVal = id;
    return child;
}

// The text of a BSTR the caller was given, which is freed.
inline std::wstring TakeBstr(BSTR text) {
    std::wstring value = text ? std::wstring(text, SysStringLen(text)) : L"";
    SysFreeString(text);
    return value;
}

}  // namespace skorrin_test
