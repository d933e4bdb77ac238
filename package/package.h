#pragma once
// The signed package format: what the publisher tool writes and what the updater checks before
// anything of a package reaches an installation. This header is what the folder offers to the
// code outside it: the three formats, which need no Win32 and are built natively too.
//
//   package/signature_block.h  the signature block that ends a zip package's comment, and the
//                              message its ECDSA P-256 signature covers
//   package/trust_file.h       LuAutoUpdate.trust: the keys and the setup programs' signers
//                              that the updater believes, and the hex they are written in
//   package/release_manifest.h the entry LuAutoUpdate.luau-manifest beside the installation
//                              folder in a package: the release's files with their sizes and
//                              SHA-256, the files to remove, a delta's base and patches
//
// The updater checks packages and setup programs with the verifier of package/package_auth.h
// (CNG and WinVerifyTrust: Windows only). The reader of a program's version resource,
// package/version_resource.h, serves that verifier (a setup program's) and the publisher
// tool's check of the client's version.

#include "package/release_manifest.h"
#include "package/signature_block.h"
#include "package/trust_file.h"
