// luau_publisher: the publisher's side of LuAutoUpdate (see the README's publisher section).
//
//   luau_publisher keygen DIR
//   luau_publisher package --key KEYFILE --product NAME --version V FOLDER OUT.zip
//   luau_publisher check-trust FILE
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "publisher/publisher.h"

namespace {

constexpr char kUsage[] =
    "usage: luau_publisher keygen DIR\n"
    "       luau_publisher package --key KEYFILE --product NAME --version V FOLDER OUT.zip\n"
    "       luau_publisher check-trust FILE\n";

int Usage(const char* problem) {
    std::fprintf(stderr, "luau_publisher: %s\n%s", problem, kUsage);
    return 2;
}

int Package(const std::vector<std::string>& args) {
    publisher::PackageRequest request;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string* value = arg == "--key"       ? nullptr
                             : arg == "--product" ? &request.product
                             : arg == "--version" ? &request.version
                                                  : nullptr;
        if (arg == "--key" || value != nullptr) {
            if (i + 1 >= args.size()) return Usage((arg + " needs a value").c_str());
            if (value != nullptr) {
                *value = args[++i];
            } else {
                request.keyFile = args[++i];
            }
        } else if (arg.starts_with("--")) {
            return Usage(("unknown option " + arg).c_str());
        } else {
            positional.push_back(arg);
        }
    }
    if (request.keyFile.empty()) return Usage("package needs --key");
    if (request.product.empty()) return Usage("package needs --product");
    if (request.version.empty()) return Usage("package needs --version");
    if (positional.size() != 2) return Usage("package needs FOLDER and OUT.zip");
    request.folder = positional[0];
    request.output = positional[1];
    const publisher::PackageSummary summary = publisher::MakePackage(request);
    std::printf("%s: %zu files, %llu bytes, sha256 %s, signed with key %s for %s %s\n",
                request.output.c_str(), summary.files,
                static_cast<unsigned long long>(summary.size), summary.sha256.c_str(),
                summary.keyId.c_str(), request.product.c_str(), request.version.c_str());
    std::printf("%s.txt: the feed to publish beside it\n", request.output.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 2 && args[0] == "keygen") {
            const std::string id = publisher::MakeKeys(args[1]);
            std::printf(
                "key %s: private key %s/package.key (keep it secret), trust file "
                "%s/LuAutoUpdate.trust (ship it beside LuAutoUpdate.exe)\n",
                id.c_str(), args[1].c_str(), args[1].c_str());
            return 0;
        }
        if (args.size() == 2 && args[0] == "check-trust") {
            std::printf("%s: a trust file of %s\n", args[1].c_str(),
                        publisher::CheckTrustFile(args[1]).c_str());
            return 0;
        }
        if (!args.empty() && args[0] == "package") {
            return Package(std::vector<std::string>(args.begin() + 1, args.end()));
        }
        return Usage(args.empty() ? "no command" : ("unknown command " + args[0]).c_str());
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "luau_publisher: error: %s\n", failure.what());
        return 1;
    }
}
