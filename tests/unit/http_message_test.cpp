// The JSON framing of request bodies: what readBody lets through to a
// record's decoder.
#include "http/message.hpp"
#include "json/json.hpp"

#include <gtest/gtest.h>

namespace {

std::string zeros(std::size_t n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += i ? ",0" : "0";
    return text + "]";
}

TEST(ReadBody, BoundsWhatABodyMayMakeTheReaderHold) {
    struct Case {
        std::string name, body;
        bool tooLarge;
        bool read;
    };
    // An array of n zeros is n + 1 values; 65,536 is the most a body may hold,
    // over twice the values of the largest label book.
    const Case cases[] = {
        {"at the value limit", zeros(65535), false, true},
        {"one value over it", zeros(65536), false, false},
        {"cut off at the size limit", "{}", true, false},
        {"empty", "", false, false},
    };
    for (const auto& c : cases) {
        Request req;
        req.body = c.body;
        req.bodyTooLarge = c.tooLarge;
        bool decoded = false;
        std::string error = readBody(req, [&](const json::Value&) { return decoded = true; });
        EXPECT_EQ(error.empty(), c.read) << c.name << ": " << error;
        EXPECT_EQ(decoded, c.read) << c.name;
    }
}

}  // namespace
