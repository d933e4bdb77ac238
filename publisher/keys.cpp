/*
 * Makes, loads and saves P-256 keys with OpenSSL, and hashes, signs and verifies with them.
 * OpenSSL works with key objects and DER signatures, while the package format wants plain arrays:
 * the uncompressed public point, and r followed by s. PublicPoint and Sign convert towards those
 * arrays, and Verifies converts back before it asks OpenSSL. A key is identified by KeyIdOf, a
 * shortened hash of its point. Failures of OpenSSL itself are thrown as runtime_error, whereas a
 * point or signature that does not hold makes Verifies return false.
 */
#include "publisher/keys.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace publisher {

namespace {

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

}  // namespace

Key GenerateKey() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) Fail("OpenSSL cannot make a P-256 key");
    return key;
}

Key LoadPrivateKey(const std::filesystem::path& file) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(file.c_str(), "r"));
    if (!bio) Fail("cannot read the key " + file.string() + ": " + std::strerror(errno));
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // A failed PEM read leaves entries in OpenSSL's error queue. The null key already tells of the
    // failure, so they are dropped before the next OpenSSL call.
    ERR_clear_error();
    char group[64] = {};
    std::size_t groupLength = 0;
    // The order matters: the null test guards the calls after it, and the group name is asked for
    // once the key is known to be an EC one. A key on another curve, such as P-384, fails at the
    // comparison.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC ||
        !EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group),
                                        &groupLength) ||
        std::strcmp(group, SN_X9_62_prime256v1) != 0) {
        Fail(file.string() + " is not an ECDSA P-256 private key in PEM (make one with keygen)");
    }
    return key;
}

void SavePrivateKey(const EVP_PKEY* key, const std::filesystem::path& file) {
    // O_EXCL makes the open fail when the name exists, so a key already there is not overwritten.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) Fail("cannot create " + file.string() + ": " + std::strerror(errno));
    ::fchmod(fd, 0600);  // whatever the umask left
    std::FILE* out = ::fdopen(fd, "w");
    const bool written = out != nullptr &&
                         PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Once fdopen succeeds the stream owns `fd`, and fclose closes both; otherwise the descriptor
    // is closed directly. The result of fclose counts because buffered bytes may be written only
    // then.
    const bool closed = out != nullptr ? std::fclose(out) == 0 : ::close(fd) == 0;
    if (!written || !closed) {
        ::unlink(file.c_str());
        Fail("cannot write " + file.string());
    }
}

// An uncompressed P-256 point is 65 bytes: 0x04, then X and Y of 32 bytes each. A compressed one
// is 33 bytes and starts with 0x02 or 0x03, so the size and first byte tell them apart.
package_auth::PublicKey PublicPoint(const EVP_PKEY* key) {
    package_auth::PublicKey point{};
    std::size_t size = 0;
    if (!EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                         point.size(), &size) ||
        size != point.size() || point[0] != 0x04) {
        // A key saved with compressed points: ask for the uncompressed form.
        const auto copy = Key(EVP_PKEY_dup(const_cast<EVP_PKEY*>(key)));
        if (!copy ||
            !EVP_PKEY_set_utf8_string_param(copy.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                            "uncompressed") ||
            !EVP_PKEY_get_octet_string_param(copy.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                             point.data(), point.size(), &size) ||
            size != point.size() || point[0] != 0x04) {
            Fail("OpenSSL cannot give the key's public point");
        }
    }
    return point;
}

std::string KeyIdOf(const package_auth::PublicKey& point) {
    Sha256 hash;
    hash.Add(point.data(), point.size());
    const package_auth::Digest digest = hash.DigestSoFar();
    return package_auth::ToHex(std::span(digest).first(8));
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
        Fail("OpenSSL cannot hash");
    }
}

void Sha256::Add(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(context_.get(), data, size) != 1) Fail("OpenSSL cannot hash");
}

package_auth::Digest Sha256::DigestSoFar() const {
    // Finishing a digest ends its context. Working on a copy leaves `context_` open for more Add
    // calls, which SignArchive uses to hash the signed part first and then the whole file.
    std::unique_ptr<EVP_MD_CTX, Free> copy(EVP_MD_CTX_new());
    package_auth::Digest digest{};
    unsigned int size = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), context_.get()) != 1 ||
        EVP_DigestFinal_ex(copy.get(), digest.data(), &size) != 1 || size != digest.size()) {
        Fail("OpenSSL cannot hash");
    }
    return digest;
}

package_auth::Signature Sign(EVP_PKEY* key, std::span<const std::uint8_t> message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    std::size_t derSize = 0;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &derSize, message.data(), message.size()) != 1) {
        Fail("OpenSSL cannot sign");
    }
    std::vector<unsigned char> der(derSize);
    if (EVP_DigestSign(context.get(), der.data(), &derSize, message.data(), message.size()) != 1) {
        Fail("OpenSSL cannot sign");
    }
    // d2i_ECDSA_SIG advances the pointer it is given, so it gets a copy and `der` is left alone.
    const unsigned char* cursor = der.data();
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> parsed(
        d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(derSize)), &ECDSA_SIG_free);
    package_auth::Signature signature{};
    // BN_bn2binpad fills up with leading zeros, so an r of 31 bytes is stored as 00 and its bytes.
    // Without the padding s would not start at offset 32.
    if (!parsed || BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), signature.data(), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), signature.data() + 32, 32) != 32) {
        Fail("OpenSSL gave a signature of an unexpected form");
    }
    return signature;
}

bool Verifies(const package_auth::PublicKey& point, const package_auth::Signature& signature,
              std::span<const std::uint8_t> message) {
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                          &OSSL_PARAM_BLD_free);
    if (!build ||
        !OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME,
                                         SN_X9_62_prime256v1, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                          point.size())) {
        Fail("OpenSSL cannot take a public key");
    }
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
        OSSL_PARAM_BLD_to_param(build.get()), &OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> from(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (!params || !from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
        EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        ERR_clear_error();
        return false;  // no point of the curve
    }
    // Takes ownership of the key that EVP_PKEY_fromdata allocated, so each exit from here on frees
    // it.
    const Key key(raw);
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> parsed(ECDSA_SIG_new(), &ECDSA_SIG_free);
    BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
    // On success ECDSA_SIG_set0 takes over r and s, and `parsed` frees them. On failure they are
    // still owned here, hence the two BN_free calls, which accept null.
    if (!parsed || !r || !s || ECDSA_SIG_set0(parsed.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        Fail("OpenSSL cannot take a signature");
    }
    // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself; OPENSSL_free below releases
    // it after the result has been worked out.
    unsigned char* der = nullptr;
    const int derSize = i2d_ECDSA_SIG(parsed.get(), &der);
    if (derSize <= 0) Fail("OpenSSL cannot take a signature");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    const bool good =
        context &&
        EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
        EVP_DigestVerify(context.get(), der, static_cast<std::size_t>(derSize), message.data(),
                         message.size()) == 1;
    OPENSSL_free(der);
    // A signature that does not hold can leave errors queued, and they would otherwise show up in
    // a later, unrelated OpenSSL call.
    ERR_clear_error();
    return good;
}

}  // namespace publisher
