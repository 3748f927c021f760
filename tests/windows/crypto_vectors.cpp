// The crypto vector table (tests/support/crypto_vectors.hpp) against the
// Windows back end (CNG), cross-built beside the Windows program and run
// under wine by test_wine_crypto.py. One line per check (ok, FAIL, or
// unavailable with the system's message); exit 1 on any miss.
#include "crypto_vectors.hpp"

#include <cstdio>

// wmain: the Windows build links every program with -municode.
int wmain() {
    int failed = 0;
    vectors::runAll([&](const std::string& name, vectors::Outcome outcome, const std::string& detail) {
        const char* mark = outcome == vectors::Outcome::pass   ? "ok"
                           : outcome == vectors::Outcome::fail ? "FAIL"
                                                               : "unavailable";
        std::printf("%s %s%s%s\n", mark, name.c_str(), detail.empty() ? "" : ": ", detail.c_str());
        failed += outcome == vectors::Outcome::fail ? 1 : 0;
    });
    std::printf("aes-cfb method: %s\n", crypto::aesCfbMethod().c_str());
    std::fflush(stdout);
    return failed ? 1 : 0;
}
