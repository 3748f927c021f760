// What both back ends of the cryptographic primitives share.
#include "crypto/crypto.hpp"

namespace crypto {

std::size_t digestSize(Hash hash) {
    switch (hash) {
    case Hash::md5: return 16;
    case Hash::sha1: return 20;
    case Hash::sha224: return 28;
    case Hash::sha256: return 32;
    case Hash::sha384: return 48;
    case Hash::sha512: return 64;
    }
    return 0;
}

}  // namespace crypto
