// The primitives from Debian's libcrypto (OpenSSL 3). DES lives in OpenSSL's
// legacy provider, loaded into a library context of our own so that the
// rest of the process keeps OpenSSL's defaults.
#include "crypto/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <climits>
#include <memory>

namespace crypto {

namespace {

constexpr const char* libraryFailed = "加密库出错（%s），无法使用 SNMPv3。";
constexpr const char* desMissing = "这台电脑的加密库不提供 DES（OpenSSL 的 legacy 模块未安装）：请在交换机上改用 AES 加密。";

// Every library failure becomes the same user-facing message, with the failing call's name filled
// in.
Error failure(const char* what) { return Error{fill(libraryFailed, what)}; }

// Maps the shared Hash enum to libcrypto's built-in digests, which come from the default context,
// not the private one used for DES.
const EVP_MD* digestOf(Hash hash) {
    switch (hash) {
    case Hash::md5: return EVP_md5();
    case Hash::sha1: return EVP_sha1();
    case Hash::sha224: return EVP_sha224();
    case Hash::sha256: return EVP_sha256();
    case Hash::sha384: return EVP_sha384();
    case Hash::sha512: return EVP_sha512();
    }
    return nullptr;
}

// DES-CBC from the legacy provider, fetched once; null when it is missing.
const EVP_CIPHER* desCipher() {
    // Static initialisation runs this lambda once even across threads, so the context is made and
    // the providers loaded at most once. A failure is remembered as null for the life of the
    // process and is not retried.
    static const EVP_CIPHER* cipher = [] {
        OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
        if (!context) return static_cast<EVP_CIPHER*>(nullptr);
        if (!OSSL_PROVIDER_load(context, "legacy") || !OSSL_PROVIDER_load(context, "default"))
            return static_cast<EVP_CIPHER*>(nullptr);
        return EVP_CIPHER_fetch(context, "DES-CBC", nullptr);
    }();
    return cipher;
}

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

Result<Bytes> run(const EVP_CIPHER* cipher, Direction direction, ByteView key, ByteView iv, ByteView data) {
    // The EVP cipher calls take int lengths, so larger inputs are refused before the cast below.
    if (data.size() > INT_MAX) return failure("data too long");
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
    if (!context) return failure("EVP_CIPHER_CTX_new");
    if (EVP_CipherInit_ex2(context.get(), cipher, key.data(), iv.data(), direction == Direction::encrypt ? 1 : 0,
                           nullptr) != 1)
        return failure("EVP_CipherInit_ex2");
    // Padding off: CFB needs none and DES callers pass whole blocks, so the output is as long as
    // the input.
    EVP_CIPHER_CTX_set_padding(context.get(), 0);
    // Extra block of room for what the update call may write; the buffer is trimmed to the bytes
    // actually written below.
    Bytes out(data.size() + EVP_MAX_BLOCK_LENGTH);
    int written = 0;
    int last = 0;
    // Final is still called after Update to close the operation; a failure in either step is
    // reported under the Update name.
    if (EVP_CipherUpdate(context.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(context.get(), out.data() + written, &last) != 1)
        return failure("EVP_CipherUpdate");
    out.resize(static_cast<std::size_t>(written + last));
    return out;
}

}  // namespace

Result<Bytes> digest(Hash hash, ByteView data) {
    // Sized for the largest digest, then cut to the size libcrypto reports, e.g. 32 for SHA-256.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &size, digestOf(hash), nullptr) != 1)
        return failure("EVP_Digest");
    out.resize(size);
    return out;
}

Result<Bytes> hmac(Hash hash, ByteView key, ByteView data) {
    // HMAC takes the key length as an int, hence the bound.
    if (key.size() > INT_MAX) return failure("key too long");
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (!HMAC(digestOf(hash), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &size))
        return failure("HMAC");
    out.resize(size);
    return out;
}

Result<Bytes> aes128Cfb(Direction direction, ByteView key, ByteView iv, ByteView data) {
    // Checked here because run passes raw pointers, and the cipher reads a fixed 16 key bytes and
    // 16 IV bytes.
    if (key.size() != aesKeySize || iv.size() != aesBlockSize) return failure("AES key or IV of bad size");
    return run(EVP_aes_128_cfb128(), direction, key, iv, data);
}

Result<Bytes> desCbc(Direction direction, ByteView key, ByteView iv, ByteView data) {
    if (key.size() != desKeySize || iv.size() != desBlockSize) return failure("DES key or IV of bad size");
    // run turns padding off, so only whole 8-byte blocks can be processed.
    if (data.size() % desBlockSize) return failure("DES data not whole blocks");
    const EVP_CIPHER* cipher = desCipher();
    // A missing DES gets its own message rather than the generic library failure.
    if (!cipher) return Error{desMissing};
    return run(cipher, direction, key, iv, data);
}

// Every Hash value has a libcrypto digest here, so only DES can be reported missing.
bool available(Hash) { return true; }

bool desAvailable() { return desCipher() != nullptr; }

std::string aesCfbMethod() { return "libcrypto EVP_aes_128_cfb128"; }

bool sameBytes(ByteView a, ByteView b) {
    // A length mismatch returns early; CRYPTO_memcmp's position-independent timing covers only
    // inputs of equal length.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace crypto
