// luau_publisher: the publisher's side of LuAutoUpdate (see the README's publisher section).
// Publishers run it as ./run keygen and ./run package; ./run dist runs check-trust and
// check-version.
//
//   luau_publisher keygen DIR
//   luau_publisher package --key KEYFILE --product NAME --version V [--previous OLD]...
//                          [--force] FOLDER OUT.zip
//   luau_publisher check-trust FILE
//   luau_publisher check-version V
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "publisher/publisher.h"

namespace {

// Each usage text must start with the 7 characters "usage: ", because AllUsages cuts that many off
// all but the first.
constexpr char kKeygenUsage[] = "usage: ./run keygen DIR\n";
constexpr char kPackageUsage[] =
    "usage: ./run package --key KEYFILE --product NAME --version V [--previous OLD]... [--force]\n"
    "                     FOLDER OUT.zip\n";
constexpr char kCheckTrustUsage[] = "usage: luau_publisher check-trust FILE\n";
constexpr char kCheckVersionUsage[] = "usage: luau_publisher check-version V\n";

constexpr char kKeygenHelp[] =
    "\n"
    "Makes a publisher key, DIR/package.key (keep it secret: it signs the packages), and the\n"
    "trust file DIR/LuAutoUpdate.trust naming its public key (ship it beside LuAutoUpdate.exe).\n"
    "DIR is made when it is missing; an existing key or trust file is never replaced.\n";
constexpr char kPackageHelp[] =
    "\n"
    "Signs a package of the release in FOLDER, the installation folder itself (named NAME: its\n"
    "name is the package's top folder), and writes its feed OUT.zip.txt beside it. The package\n"
    "holds a manifest of the release's files, their sizes and SHA-256.\n"
    "\n"
    "  --key KEYFILE   the key from ./run keygen\n"
    "  --product NAME  the client's name, which the installation folder carries\n"
    "  --version V     the release's version: 1 to 4 numbers from 0 to 65535 separated by dots\n"
    "                  (2.0.0.0); the client in FOLDER must be this version (NAME.exe's version\n"
    "                  resource, or version.txt: ./run dist DIR --version V writes it)\n"
    "  --previous OLD  an earlier release, its installation folder or its package (signed by\n"
    "                  KEYFILE's key or a key of FOLDER's LuAutoUpdate.trust): the files it had\n"
    "                  and this release lacks are removed by the update while they are as OLD\n"
    "                  shipped them; V must be newer. Give it once for every release still\n"
    "                  installed somewhere. Each also gives a signed delta package beside\n"
    "                  OUT.zip, NAME-FROM-to-V.zip (FROM: OLD's version), holding only what\n"
    "                  changed since OLD: patches of changed files (zstd, OLD's file as the\n"
    "                  base; files above 512 MiB whole), new files whole; the feed names it in\n"
    "                  a line delta=FROM FILE SIZE SHA256\n"
    "  --force         replace OUT.zip, its feed and its deltas when they exist\n"
    "\n"
    "Nothing is written at OUT.zip when the release is refused or the run is interrupted.\n";
constexpr char kCheckTrustHelp[] =
    "\n"
    "Reads FILE as the updater reads LuAutoUpdate.trust and says whom it trusts, or why the\n"
    "updater would install nothing with it.\n";
constexpr char kCheckVersionHelp[] =
    "\n"
    "Says whether V is a release's version: 1 to 4 numbers from 0 to 65535 without leading\n"
    "zeros, separated by dots.\n";

// The usages one below the other: "usage:" once, the rest aligned under it.
std::string AllUsages() {
    std::string all;
    for (const std::string_view usage :
         {kKeygenUsage, kPackageUsage, kCheckTrustUsage, kCheckVersionUsage}) {
        // Seven blanks take the place of the 7 characters cut off, so the columns stay put and the
        // second line of kPackageUsage still lines up with its first.
        all += all.empty() ? std::string(usage) : "       " + std::string(usage.substr(7));
    }
    return all;
}

// Exit code 2 stands for a command line that cannot be used. Main returns 1 when a command was
// understood but failed, and 0 on success.
int Usage(const std::string& problem, const std::string& usage) {
    std::fprintf(stderr, "luau_publisher: %s\n%s", problem.c_str(), usage.c_str());
    return 2;
}

// Help that was asked for is no error, so it goes to standard output with exit code 0, unlike
// Usage.
int Help(const char* usage, const char* help) {
    std::printf("%s%s", usage, help);
    return 0;
}

bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

// Takes the arguments after the command's name. One pass sorts them into options and positional
// ones, which may be mixed freely, and the checks for what is missing follow once all are read. A
// repeated option keeps its last value, except --previous, which collects them.
int Package(const std::vector<std::string>& args) {
    publisher::PackageRequest request;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (IsHelp(arg)) return Help(kPackageUsage, kPackageHelp);
        if (arg == "--force") {
            request.force = true;
        } else if (arg == "--key" || arg == "--product" || arg == "--version" ||
                   arg == "--previous") {
            if (i + 1 >= args.size()) return Usage(arg + " needs a value", kPackageUsage);
            // Moving `i` on consumes the value, so it is not looked at as an option: "--product
            // --force" names a product "--force". `arg` still refers to the option itself, which
            // the comparisons below need.
            const std::string& value = args[++i];
            if (arg == "--key") request.keyFile = value;
            if (arg == "--product") request.product = value;
            if (arg == "--version") request.version = value;
            if (arg == "--previous") request.previous.emplace_back(value);
        } else if (arg.starts_with("--")) {
            return Usage("unknown option " + arg, kPackageUsage);
        } else {
            positional.push_back(arg);
        }
    }
    // An empty string stands for an option that was not given, so an explicitly empty value is
    // refused with the same message.
    if (request.keyFile.empty()) return Usage("package needs --key", kPackageUsage);
    if (request.product.empty()) return Usage("package needs --product", kPackageUsage);
    if (request.version.empty()) return Usage("package needs --version", kPackageUsage);
    // Exactly two are accepted; a stray third argument is refused rather than ignored. Their order
    // decides which one is the folder and which the output.
    if (positional.size() != 2) return Usage("package needs FOLDER and OUT.zip", kPackageUsage);
    request.folder = positional[0];
    request.output = positional[1];
    // A refusal throws and is reported by main, so the summary below is printed only for a package
    // that was made.
    const publisher::PackageSummary summary = publisher::MakePackage(request);
    std::printf(
        "%s: %zu files, %zu to remove, %llu bytes, sha256 %s, signed with key %s for %s %s\n",
        request.output.c_str(), summary.files, summary.removals,
        static_cast<unsigned long long>(summary.size), summary.sha256.c_str(),
        summary.keyId.c_str(), request.product.c_str(), request.version.c_str());
    for (const publisher::DeltaSummary& delta : summary.deltas) {
        std::printf(
            "%s: delta from %s: %zu patched, %zu whole, %zu unchanged, %llu bytes, sha256 %s\n",
            delta.path.c_str(), delta.from.c_str(), delta.patched, delta.whole, delta.unchanged,
            static_cast<unsigned long long>(delta.size), delta.sha256.c_str());
    }
    std::printf("%s.txt: the feed to publish beside it\n", request.output.c_str());
    return 0;
}

// The single argument of a subcommand, or its help.
int OneArgument(const std::vector<std::string>& args, const char* usage, const char* help,
                const std::function<int(const std::string&)>& run) {
    if (args.size() == 2 && IsHelp(args[1])) return Help(usage, help);
    if (args.size() != 2) return Usage(args[0] + " needs one argument", usage);
    return run(args[1]);
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before any command runs, so the handlers are in place before MakePackage creates its
    // first temporary file.
    publisher::RemoveStagedFilesOnSignals();
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The commands report a refusal by throwing. The handler below turns it into one line on
    // standard error and exit code 1, so the lambdas and Package need not deal with it.
    try {
        if (args.empty()) return Usage("no command", AllUsages());
        const std::string& command = args[0];
        // This is help without a command, showing all usages. Help after a command is dealt with
        // by Package or OneArgument, which add that command's longer text.
        if (IsHelp(command)) {
            std::printf("%s", AllUsages().c_str());
            return 0;
        }
        if (command == "keygen") {
            return OneArgument(args, kKeygenUsage, kKeygenHelp, [](const std::string& dir) {
                // "./run keygen --hlep" would otherwise make a folder of that name.
                if (dir.starts_with("-")) {
                    return Usage("keygen: " + dir + " is an option, not a folder (a folder of " +
                                     "that name is ./" + dir + ")",
                                 kKeygenUsage);
                }
                // MakeKeys returns after both files are written, so the line below names files
                // that are there.
                const std::string id = publisher::MakeKeys(dir);
                std::printf(
                    "key %s: private key %s/package.key (keep it secret), trust file "
                    "%s/LuAutoUpdate.trust (ship it beside LuAutoUpdate.exe)\n",
                    id.c_str(), dir.c_str(), dir.c_str());
                return 0;
            });
        }
        if (command == "check-trust") {
            return OneArgument(args, kCheckTrustUsage, kCheckTrustHelp,
                               [](const std::string& file) {
                                   // CheckTrustFile runs while the arguments of printf are worked
                                   // out, so a refused file throws before anything is printed.
                                   std::printf("%s: a trust file of %s\n", file.c_str(),
                                               publisher::CheckTrustFile(file).c_str());
                                   return 0;
                               });
        }
        if (command == "check-version") {
            return OneArgument(args, kCheckVersionUsage, kCheckVersionHelp,
                               [](const std::string& version) {
                                   // Returns nothing: a version that is refused throws, and
                                   // reaching the next line means that it was accepted.
                                   publisher::CheckReleaseVersion(version);
                                   std::printf("%s: a release's version\n", version.c_str());
                                   return 0;
                               });
        }
        if (command == "package") {
            // Package expects only what follows the command, while OneArgument takes the whole
            // list and uses its first element in messages.
            return Package(std::vector<std::string>(args.begin() + 1, args.end()));
        }
        return Usage("unknown command " + command, AllUsages());
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "luau_publisher: error: %s\n", failure.what());
        return 1;
    }
}
