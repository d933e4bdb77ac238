#pragma once
// OpenSSL for the publisher tool: P-256 keys, SHA-256 and signatures in the form CNG checks.

#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "package/package.h"

namespace publisher {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Key GenerateKey();
// Refuses (runtime_error) a missing or unreadable file and any key but an ECDSA P-256 one.
Key LoadPrivateKey(const std::filesystem::path& file);
// Writes the key as unencrypted PKCS#8 PEM into a new file of mode 0600.
void SavePrivateKey(const EVP_PKEY* key, const std::filesystem::path& file);

package_auth::PublicKey PublicPoint(const EVP_PKEY* key);
// The first 8 bytes of the SHA-256 of the public point, in hex.
std::string KeyIdOf(const package_auth::PublicKey& point);

// SHA-256, fed in pieces; DigestSoFar gives the digest of what came so far and lets it go on.
class Sha256 {
  public:
    Sha256();
    void Add(const void* data, std::size_t size);
    package_auth::Digest DigestSoFar() const;

  private:
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context_;
};

// ECDSA over SHA-256 of `message`, as r and s of 32 bytes each.
package_auth::Signature Sign(EVP_PKEY* key, std::span<const std::uint8_t> message);
// True when `signature` (r and s) is the public key's ECDSA signature over SHA-256 of `message`.
bool Verifies(const package_auth::PublicKey& point, const package_auth::Signature& signature,
              std::span<const std::uint8_t> message);

}  // namespace publisher
