// The platform's hashes and ciphers and the USM key functions against
// published vectors (tests/support/crypto_vectors.hpp); the Windows build
// runs the same table under wine (tests/windows/test_wine_crypto.py).
#include "crypto_vectors.hpp"

#include <gtest/gtest.h>

namespace {

TEST(CryptoVectors, EveryTableMatches) {
    int checks = 0;
    // libcrypto provides every one of them, DES from its legacy module.
    vectors::runAll([&](const std::string& name, vectors::Outcome outcome, const std::string& detail) {
        ++checks;
        EXPECT_EQ(outcome, vectors::Outcome::pass) << name << ": " << detail;
    });
    EXPECT_GT(checks, 0);
}

TEST(CryptoVectors, RefusesWhatTheCiphersCannotTake) {
    crypto::Bytes key16(16), iv16(16), key8(8), iv8(8);
    EXPECT_FALSE(crypto::aes128Cfb(crypto::Direction::encrypt, key8, iv16, key16).ok());
    EXPECT_FALSE(crypto::aes128Cfb(crypto::Direction::encrypt, key16, iv8, key16).ok());
    EXPECT_FALSE(crypto::desCbc(crypto::Direction::encrypt, key8, iv8, crypto::Bytes(7)).ok());
    EXPECT_FALSE(crypto::desCbc(crypto::Direction::encrypt, key16, iv8, crypto::Bytes(8)).ok());
}

TEST(CryptoVectors, SameBytesComparesWholly) {
    crypto::Bytes a = vectors::unhex("00112233"), b = a;
    EXPECT_TRUE(crypto::sameBytes(a, b));
    b[3] ^= 1;
    EXPECT_FALSE(crypto::sameBytes(a, b));
    EXPECT_FALSE(crypto::sameBytes(a, crypto::ByteView(a).first(3)));
}

}  // namespace
