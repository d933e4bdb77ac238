#include "updater/delta_apply.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <memory>

#include "common/unique_handle.h"
#include "package/package_auth.h"

namespace {

struct DctxFree {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

PatchOutcome Failed(PatchResult result, std::uint32_t code = 0) { return {result, code}; }

// A view of the whole of `file` (of `size` bytes, above 0), read-only or writable.
UniqueMappedView MapWhole(HANDLE file, std::uint64_t size, bool writable, DWORD* error) {
    const UniqueHandle mapping(
        ::CreateFileMappingW(file, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY,
                             static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), nullptr));
    if (!mapping) {
        *error = ::GetLastError();
        return UniqueMappedView();
    }
    // The view keeps the mapping alive after its handle is closed.
    UniqueMappedView view(::MapViewOfFile(mapping.get(), writable ? FILE_MAP_WRITE : FILE_MAP_READ,
                                          0, 0, static_cast<SIZE_T>(size)));
    if (!view) *error = ::GetLastError();
    return view;
}

}  // namespace

PatchOutcome ApplyPatch(HANDLE base, const package_auth::Digest& baseSha256,
                        std::span<const std::uint8_t> patch, HANDLE output,
                        const package_auth::ManifestFile& result) {
    std::uint32_t code = 0;
    const auto baseDigest = Sha256OfOpenFile(base, &code);
    if (!baseDigest) return Failed(PatchResult::kCannotRead, code);
    if (*baseDigest != baseSha256) return Failed(PatchResult::kWrongBase);
    LARGE_INTEGER baseSize{};
    if (!::GetFileSizeEx(base, &baseSize)) return Failed(PatchResult::kCannotMap, ::GetLastError());
    const auto baseBytes = static_cast<std::uint64_t>(baseSize.QuadPart);
    if (package_auth::CheckPatchHeader(patch, baseBytes, result.size) !=
        package_auth::PatchProblem::kNone) {
        return Failed(PatchResult::kBadHeader);
    }
    // Below the cap, so both fit in the address space's sizes.
    const auto resultBytes = static_cast<std::size_t>(result.size);

    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(result.size);
    if (!::SetFilePointerEx(output, end, nullptr, FILE_BEGIN) || !::SetEndOfFile(output)) {
        return Failed(PatchResult::kCannotMap, ::GetLastError());
    }
    {
        DWORD error = 0;
        // An empty file cannot be mapped; it is its own view.
        UniqueMappedView baseView, outputView;
        if (baseBytes != 0 && !(baseView = MapWhole(base, baseBytes, false, &error))) {
            return Failed(PatchResult::kCannotMap, error);
        }
        if (resultBytes != 0 && !(outputView = MapWhole(output, result.size, true, &error))) {
            return Failed(PatchResult::kCannotMap, error);
        }
        const std::unique_ptr<ZSTD_DCtx, DctxFree> context(ZSTD_createDCtx());
        if (!context) return Failed(PatchResult::kDecodeFailed);
        const int windowLog = *package_auth::PatchWindowLog(baseBytes, result.size);
        std::size_t made = ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, windowLog);
        if (!ZSTD_isError(made)) {
            made = ZSTD_DCtx_refPrefix(context.get(), baseView.get(),
                                       static_cast<std::size_t>(baseBytes));
        }
        if (!ZSTD_isError(made)) {
            std::uint8_t none = 0;
            made = ZSTD_decompressDCtx(context.get(), outputView ? outputView.get() : &none,
                                       resultBytes, patch.data(), patch.size());
        }
        if (ZSTD_isError(made)) {
            return Failed(PatchResult::kDecodeFailed,
                          static_cast<std::uint32_t>(ZSTD_getErrorCode(made)));
        }
        if (made != resultBytes) return Failed(PatchResult::kDecodeFailed);
        if (outputView && !::FlushViewOfFile(outputView.get(), 0)) {
            return Failed(PatchResult::kCannotMap, ::GetLastError());
        }
    }
    // What lies in the file now, read through its handle, is what gets checked.
    const auto digest = Sha256OfOpenFile(output, &code);
    if (!digest) return Failed(PatchResult::kCannotRead, code);
    if (*digest != result.sha256) return Failed(PatchResult::kWrongResult);
    return {};
}

const wchar_t* DescribePatchResult(PatchResult result) {
    switch (result) {
        case PatchResult::kApplied:
            return L"applied";
        case PatchResult::kWrongBase:
            return L"the installed file is not the patch's base";
        case PatchResult::kBadHeader:
            return L"the patch is no frame for this base and result";
        case PatchResult::kCannotMap:
            return L"a file cannot be mapped";
        case PatchResult::kDecodeFailed:
            return L"the patch cannot be decoded";
        case PatchResult::kWrongResult:
            return L"the patch's result is not the manifest's file";
        case PatchResult::kCannotRead:
            return L"a file cannot be read";
    }
    return L"unknown";
}
