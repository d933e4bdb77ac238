// luau_check_signer FILE MODULE_DIR: the updater's check of a signed program (an Authenticode
// signature the system accepts, by a signer that MODULE_DIR's trust file names), as a program of
// its own, for the test of a signed installation; prints the result, exits 0 when verified.
#include <cstdio>

#include "common/unique_handle.h"
#include "package/package_auth.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: luau_check_signer FILE MODULE_DIR\n");
        return 2;
    }
    const UniqueFile file(::CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
        std::fprintf(stderr, "cannot open the file: error %lu\n", ::GetLastError());
        return 1;
    }
    const AuthResult result = VerifyProgramSigner(file.get(), argv[1], argv[2]);
    std::printf("%s\n", DescribeAuthResult(result).c_str());
    return result.verified() ? 0 : 1;
}
