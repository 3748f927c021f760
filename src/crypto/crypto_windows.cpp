// The primitives from Windows' CNG (bcrypt). CNG's CFB mode feeds back 8
// bits unless the key's message block length is set to 16; where a CNG
// (wine's among them) does not take that property, or takes it and still
// answers a known vector wrongly, the 128-bit feedback is built on CNG's
// AES in ECB mode: encrypt the previous cipher block, XOR.
#include "crypto/crypto.hpp"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <mutex>

namespace crypto {

namespace {

constexpr const char* libraryFailed = "加密库出错（%s），无法使用 SNMPv3。";
constexpr const char* hashMissing = "这台电脑的 Windows 不提供 %s 认证：请在交换机上改用 SHA-256 或更强的认证协议。";
constexpr const char* desMissing = "这台电脑的 Windows 不提供 DES 加密：请在交换机上改用 AES 加密。";

// NTSTATUS is signed: success and informational codes are non-negative, warnings and errors
// negative.
bool succeeded(NTSTATUS status) { return status >= 0; }

// The status is appended as a signed decimal after the call's name, inside the shared failure
// message.
Error failure(const char* what, NTSTATUS status) {
    return Error{fill(libraryFailed, std::string(what) + " " + std::to_string(static_cast<long>(status)))};
}

// Gives CNG's algorithm identifier for each hash; where CNG lacks one, opening the provider fails
// and callers report that hash as missing.
const wchar_t* algorithmOf(Hash hash) {
    switch (hash) {
    case Hash::md5: return BCRYPT_MD5_ALGORITHM;
    case Hash::sha1: return BCRYPT_SHA1_ALGORITHM;
    case Hash::sha224: return L"SHA224";  // not named in every SDK's headers
    case Hash::sha256: return BCRYPT_SHA256_ALGORITHM;
    case Hash::sha384: return BCRYPT_SHA384_ALGORITHM;
    case Hash::sha512: return BCRYPT_SHA512_ALGORITHM;
    }
    return L"";
}

// Display names used only to fill the missing-hash message.
const char* nameOf(Hash hash) {
    switch (hash) {
    case Hash::md5: return "MD5";
    case Hash::sha1: return "SHA-1";
    case Hash::sha224: return "SHA-224";
    case Hash::sha256: return "SHA-256";
    case Hash::sha384: return "SHA-384";
    case Hash::sha512: return "SHA-512";
    }
    return "";
}

// Providers are opened once and kept for the life of the program, as CNG
// recommends; each kind in its own slot.
struct Provider {
    // Guards a single open attempt; the handle and the status of that attempt are both kept, so a
    // failure is remembered and never retried.
    std::once_flag once;
    BCRYPT_ALG_HANDLE handle = nullptr;
    NTSTATUS status = 0;
};

// The first caller for a slot opens the provider and, when chaining is given, sets its chaining
// mode; later callers on any thread get the same handle or the same failure status. The property
// size counts the terminating null character.
BCRYPT_ALG_HANDLE open(Provider& p, const wchar_t* algorithm, ULONG flags, const wchar_t* chaining,
                       NTSTATUS& status) {
    std::call_once(p.once, [&] {
        p.status = BCryptOpenAlgorithmProvider(&p.handle, algorithm, nullptr, flags);
        if (succeeded(p.status) && chaining)
            p.status = BCryptSetProperty(p.handle, BCRYPT_CHAINING_MODE,
                                         reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(chaining)),
                                         static_cast<ULONG>((wcslen(chaining) + 1) * sizeof(wchar_t)), 0);
    });
    status = p.status;
    return succeeded(p.status) ? p.handle : nullptr;
}

// One slot per Hash enumerator, indexed by its value; the count matches the enum's six members.
constexpr std::size_t hashKinds = 6;
Provider digestProviders[hashKinds];
// HMAC gets its own slots because the HMAC flag is fixed when a provider is opened.
Provider hmacProviders[hashKinds];
// Each AES mode has its own slot because a provider's chaining mode is set once, at open.
Provider aesCfbProvider;
Provider aesEcbProvider;
Provider desCbcProvider;

// Hashes `data`, keyed (HMAC) when the provider was opened for it.
Result<Bytes> hashWith(BCRYPT_ALG_HANDLE algorithm, Hash hash, ByteView key, ByteView data) {
    BCRYPT_HASH_HANDLE handle = nullptr;
    NTSTATUS status = BCryptCreateHash(algorithm, &handle, nullptr, 0, const_cast<PUCHAR>(key.data()),
                                       static_cast<ULONG>(key.size()), 0);
    if (!succeeded(status)) return failure("BCryptCreateHash", status);
    // Sized from digestSize, so the output buffer matches the hash length that BCryptFinishHash
    // fills.
    Bytes out(digestSize(hash));
    status = BCryptHashData(handle, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(data.size()), 0);
    if (succeeded(status)) status = BCryptFinishHash(handle, out.data(), static_cast<ULONG>(out.size()), 0);
    // The hash object is destroyed on every path after creation, whether hashing or finishing
    // failed.
    BCryptDestroyHash(handle);
    if (!succeeded(status)) return failure("BCryptHashData", status);
    return out;
}

// Owns a CNG key handle, so every early return in the cipher functions frees it.
struct Key {
    BCRYPT_KEY_HANDLE handle = nullptr;
    ~Key() {
        if (handle) BCryptDestroyKey(handle);
    }
};

// One call of BCryptEncrypt or BCryptDecrypt; `iv` may be empty (ECB).
Result<Bytes> cipher(BCRYPT_KEY_HANDLE key, Direction direction, ByteView iv, ByteView data) {
    Bytes chain(iv.begin(), iv.end());  // CNG updates the IV in place
    // No padding flag is passed, so the output is exactly as long as the input, which must be
    // whole blocks.
    Bytes out(data.size());
    ULONG written = 0;
    // Both functions share one signature, so the direction only picks which one is called.
    auto call = direction == Direction::encrypt ? BCryptEncrypt : BCryptDecrypt;
    NTSTATUS status = call(key, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(data.size()), nullptr,
                           chain.empty() ? nullptr : chain.data(), static_cast<ULONG>(chain.size()), out.data(),
                           static_cast<ULONG>(out.size()), &written, 0);
    if (!succeeded(status)) return failure("BCryptEncrypt", status);
    out.resize(written);
    return out;
}

// Builds CFB-128 from single-block ECB encryptions: each block's keystream is AES of the feedback
// register, which starts as the IV. Decryption also encrypts the register; only the text that
// feeds back differs.
Result<Bytes> cfbFromEcb(ByteView key, ByteView iv, Direction direction, ByteView data) {
    NTSTATUS status = 0;
    BCRYPT_ALG_HANDLE aes = open(aesEcbProvider, BCRYPT_AES_ALGORITHM, 0, BCRYPT_CHAIN_MODE_ECB, status);
    if (!aes) return failure("BCryptOpenAlgorithmProvider AES", status);
    Key k;
    status = BCryptGenerateSymmetricKey(aes, &k.handle, nullptr, 0, const_cast<PUCHAR>(key.data()),
                                        static_cast<ULONG>(key.size()), 0);
    if (!succeeded(status)) return failure("BCryptGenerateSymmetricKey", status);
    Bytes out(data.size());
    std::array<std::uint8_t, aesBlockSize> feedback;
    std::copy(iv.begin(), iv.end(), feedback.begin());
    for (std::size_t at = 0; at < data.size(); at += aesBlockSize) {
        // An empty IV span makes cipher pass null, as ECB takes no IV.
        auto stream = cipher(k.handle, Direction::encrypt, {}, feedback);
        if (!stream) return stream.error();
        // The last block may be short, e.g. 20 bytes give blocks of 16 and 4, and only that many
        // keystream bytes are used.
        std::size_t n = std::min(aesBlockSize, data.size() - at);
        for (std::size_t i = 0; i < n; ++i) out[at + i] = data[at + i] ^ (*stream)[i];
        // The next block's register is this block's cipher text.
        const std::uint8_t* cipherText = direction == Direction::encrypt ? out.data() + at : data.data() + at;
        // Only the last block can be short, so skipping the register update after it loses
        // nothing.
        if (n == aesBlockSize) std::copy_n(cipherText, n, feedback.begin());
    }
    return out;
}

// CNG's own CFB with 16-byte feedback. CNG wants whole blocks; the input is
// padded and the output cut, which CFB allows: an output byte depends only
// on the bytes before it.
Result<Bytes> cfbFromCng(ByteView key, ByteView iv, Direction direction, ByteView data) {
    NTSTATUS status = 0;
    BCRYPT_ALG_HANDLE aes = open(aesCfbProvider, BCRYPT_AES_ALGORITHM, 0, BCRYPT_CHAIN_MODE_CFB, status);
    if (!aes) return failure("BCryptOpenAlgorithmProvider AES-CFB", status);
    Key k;
    status = BCryptGenerateSymmetricKey(aes, &k.handle, nullptr, 0, const_cast<PUCHAR>(key.data()),
                                        static_cast<ULONG>(key.size()), 0);
    if (!succeeded(status)) return failure("BCryptGenerateSymmetricKey", status);
    // Set on each new key; a CNG that refuses it fails here, and cngCfb then falls back to the ECB
    // path.
    DWORD blockLength = aesBlockSize;
    status = BCryptSetProperty(k.handle, BCRYPT_MESSAGE_BLOCK_LENGTH, reinterpret_cast<PUCHAR>(&blockLength),
                               sizeof blockLength, 0);
    if (!succeeded(status)) return failure("BCRYPT_MESSAGE_BLOCK_LENGTH", status);
    Bytes padded(data.begin(), data.end());
    // Rounds up to whole blocks, e.g. 20 bytes become 32; the zero padding only affects output
    // bytes that are cut away.
    padded.resize((data.size() + aesBlockSize - 1) / aesBlockSize * aesBlockSize);
    auto out = cipher(k.handle, direction, iv, padded);
    // On failure the error passes through unchanged.
    if (out) out->resize(data.size());
    return out;
}

// NIST SP 800-38A, F.3.13 (CFB128-AES128.Encrypt), first two blocks.
constexpr std::uint8_t knownKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                       0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
constexpr std::uint8_t knownIv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr std::uint8_t knownPlain[32] = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96, 0xe9, 0x3d, 0x7e,
                                         0x11, 0x73, 0x93, 0x17, 0x2a, 0xae, 0x2d, 0x8a, 0x57, 0x1e, 0x03,
                                         0xac, 0x9c, 0x9e, 0xb7, 0x6f, 0xac, 0x45, 0xaf, 0x8e, 0x51};
constexpr std::uint8_t knownCipher[32] = {0x3b, 0x3f, 0xd9, 0x2e, 0xb7, 0x2d, 0xad, 0x20, 0x33, 0x34, 0x49,
                                          0xf8, 0xe8, 0x3c, 0xfb, 0x4a, 0xc8, 0xa6, 0x45, 0x37, 0xa0, 0xb3,
                                          0xa9, 0x3f, 0xcd, 0xe3, 0xcd, 0xad, 0x9f, 0x1c, 0xe5, 0x8b};

// Whether CNG's own CFB gives 128-bit feedback here, decided once; if not,
// why not.
struct CngCfb {
    bool feedsBack128 = false;
    std::string why;
};

// Tested once per process against a known encryption vector. A refused property and a wrong answer
// both select the ECB path, and the reason is kept for aesCfbMethod.
const CngCfb& cngCfb() {
    static const CngCfb found = [] {
        auto out = cfbFromCng(knownKey, knownIv, Direction::encrypt, knownPlain);
        if (!out) return CngCfb{false, out.error().message};
        if (!std::equal(out->begin(), out->end(), std::begin(knownCipher), std::end(knownCipher)))
            return CngCfb{false, "CNG's CFB answered the known vector wrongly"};
        return CngCfb{true, ""};
    }();
    return found;
}

bool cngFeedsBack128() { return cngCfb().feedsBack128; }

}  // namespace

Result<Bytes> digest(Hash hash, ByteView data) {
    NTSTATUS status = 0;
    // Hash enumerators run 0 to 5, matching the six entries of each slot array.
    auto slot = static_cast<std::size_t>(hash);
    BCRYPT_ALG_HANDLE algorithm = open(digestProviders[slot], algorithmOf(hash), 0, nullptr, status);
    // Any failure to open is reported as the hash not being provided; the status is not shown.
    if (!algorithm) return Error{fill(hashMissing, nameOf(hash))};
    return hashWith(algorithm, hash, {}, data);
}

Result<Bytes> hmac(Hash hash, ByteView key, ByteView data) {
    NTSTATUS status = 0;
    auto slot = static_cast<std::size_t>(hash);
    BCRYPT_ALG_HANDLE algorithm =
        open(hmacProviders[slot], algorithmOf(hash), BCRYPT_ALG_HANDLE_HMAC_FLAG, nullptr, status);
    if (!algorithm) return Error{fill(hashMissing, nameOf(hash))};
    return hashWith(algorithm, hash, key, data);
}

Result<Bytes> aes128Cfb(Direction direction, ByteView key, ByteView iv, ByteView data) {
    // Sizes are checked before cngFeedsBack128, so a bad size never triggers the one-time CFB
    // test.
    if (key.size() != aesKeySize || iv.size() != aesBlockSize) return failure("AES key or IV of bad size", 0);
    // Both paths take the same arguments and return output of the data's length; only aesCfbMethod
    // shows which one ran.
    return cngFeedsBack128() ? cfbFromCng(key, iv, direction, data) : cfbFromEcb(key, iv, direction, data);
}

Result<Bytes> desCbc(Direction direction, ByteView key, ByteView iv, ByteView data) {
    if (key.size() != desKeySize || iv.size() != desBlockSize) return failure("DES key or IV of bad size", 0);
    if (data.size() % desBlockSize) return failure("DES data not whole blocks", 0);
    NTSTATUS status = 0;
    BCRYPT_ALG_HANDLE des = open(desCbcProvider, BCRYPT_DES_ALGORITHM, 0, BCRYPT_CHAIN_MODE_CBC, status);
    // A DES provider that cannot be opened gets the dedicated message rather than a status code.
    if (!des) return Error{desMissing};
    Key k;
    status = BCryptGenerateSymmetricKey(des, &k.handle, nullptr, 0, const_cast<PUCHAR>(key.data()),
                                        static_cast<ULONG>(key.size()), 0);
    if (!succeeded(status)) return failure("BCryptGenerateSymmetricKey DES", status);
    // The length was checked above to be whole 8-byte blocks, as CBC without padding needs.
    return cipher(k.handle, direction, iv, data);
}

bool available(Hash hash) {
    NTSTATUS status = 0;
    // Opens through the same slot that digest uses, so checking availability also prepares that
    // provider.
    return open(digestProviders[static_cast<std::size_t>(hash)], algorithmOf(hash), 0, nullptr, status) != nullptr;
}

bool desAvailable() {
    NTSTATUS status = 0;
    return open(desCbcProvider, BCRYPT_DES_ALGORITHM, 0, BCRYPT_CHAIN_MODE_CBC, status) != nullptr;
}

std::string aesCfbMethod() {
    // Calling this runs the one-time CFB test if it has not run yet.
    return cngFeedsBack128() ? "CNG AES-CFB with BCRYPT_MESSAGE_BLOCK_LENGTH 16"
                             : "CNG AES-ECB with the 128-bit feedback built on it (" + cngCfb().why + ")";
}

bool sameBytes(ByteView a, ByteView b) {
    // A size mismatch returns early. OR-ing every XOR makes the loop visit every byte wherever the
    // inputs first differ.
    if (a.size() != b.size()) return false;
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace crypto
