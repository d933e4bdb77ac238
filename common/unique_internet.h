#pragma once
// The holder of WinHTTP handles, apart so that only code that speaks HTTP includes WinHTTP.

#include <windows.h>
#include <winhttp.h>

#include "common/unique_handle.h"

using UniqueInternet = UniqueAny<HINTERNET, &::WinHttpCloseHandle>;
