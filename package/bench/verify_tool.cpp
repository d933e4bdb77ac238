// luau_verify_package ARCHIVE MODULE_DIR VERSION: the updater's check of a zip package, as a
// program of its own for the benchmark; prints the result, exits 0 when verified.
#include <cstdio>

#include "common/client_contract.h"
#include "package/package_auth.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: luau_verify_package ARCHIVE MODULE_DIR VERSION\n");
        return 2;
    }
    UniqueArchive archive(OpenArchive(argv[1]));
    if (!archive) {
        std::fprintf(stderr, "cannot open the archive\n");
        return 1;
    }
    const AuthResult result =
        VerifyArchivePackage(archive.get(), argv[2], kClientProductName, argv[3]);
    std::printf("%s\n", DescribeAuthResult(result).c_str());
    return result.verified() ? 0 : 1;
}
