// luau_check_signer FILE MODULE_DIR: the updater's check of a signed program (an Authenticode
// signature the system accepts, by a signer that MODULE_DIR's trust file names), as a program of
// its own, for the test of a signed installation; prints the result, exits 0 when verified.
#include <cstdio>

#include "updater/package_auth.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: luau_check_signer FILE MODULE_DIR\n");
        return 2;
    }
    const HeldSetupProgram held = OpenVerifiedSetupProgram(argv[1], argv[2]);
    std::printf("%s\n", DescribeAuthResult(held.result).c_str());
    return held.result.verified() ? 0 : 1;
}
