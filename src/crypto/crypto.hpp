// The few cryptographic primitives SNMPv3's user-based security needs, taken
// from the platform's own libraries (libcrypto on Linux, CNG on Windows) and
// never written here. Errors carry the finished crew message. Any thread.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class Hash { md5, sha1, sha224, sha256, sha384, sha512 };

// The digest's size in bytes.
std::size_t digestSize(Hash hash);

Result<Bytes> digest(Hash hash, ByteView data);
Result<Bytes> hmac(Hash hash, ByteView key, ByteView data);

enum class Direction { encrypt, decrypt };

inline constexpr std::size_t aesKeySize = 16;
inline constexpr std::size_t aesBlockSize = 16;
inline constexpr std::size_t desKeySize = 8;
inline constexpr std::size_t desBlockSize = 8;

// AES-128 in 128-bit cipher feedback: any length in, the same length out.
Result<Bytes> aes128Cfb(Direction direction, ByteView key, ByteView iv, ByteView data);

// DES in CBC mode without padding: the length must be a whole number of blocks.
Result<Bytes> desCbc(Direction direction, ByteView key, ByteView iv, ByteView data);

// Whether this system provides a hash, and DES (Windows' CNG has no
// SHA-224; wine's has no DES, OpenSSL's needs its legacy module for it).
// Where not, the functions above say so in the crew's words.
bool available(Hash hash);
bool desAvailable();

// How this platform's AES-CFB is driven, for the test logs: e.g. whether
// CNG's own 128-bit feedback was used or its ECB mode with the feedback
// done here.
std::string aesCfbMethod();

// Whether two byte strings are equal, in a time that does not depend on
// where they first differ (for comparing digests).
bool sameBytes(ByteView a, ByteView b);

}  // namespace crypto
