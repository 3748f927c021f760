// The JSON writing rules and the strict and lenient reading building blocks.
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <array>

namespace {

TEST(JsonWriter, EscapesAndKeepsTextAsUtf8) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
        {"线\u2028\u2029", "\"线\\u2028\\u2029\""},
        {"q\"b\\", R"("q\"b\\")"},
        {"\n\r\t\b\f\x01\x1f\x7f", "\"\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\""},
        {"a\xff" "b\xC0\xAF", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\""},  // invalid bytes, overlong
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},           // encoded surrogate
        {"😀", "\"😀\""},
    };
    // The raw input is streamed into the failure message so the failing case can be identified in
    // the log.
    for (const auto& c : cases) EXPECT_EQ(json::quote(c.in), c.out) << c.in;
}

// Writer calls chain, and each key is followed by its value. list takes an optional: absent writes
// null, an empty vector writes [], and otherwise the callback writes each element in order. The
// output is compact, with no spaces and no trailing newline.
TEST(JsonWriter, CompactRecordsListsAndNull) {
    json::Writer w;
    // The three optionals cover the null, empty-array and filled-array branches of list.
    std::optional<std::vector<int>> absent, empty = std::vector<int>{}, some = std::vector<int>{1, -2};
    // list hands the same writer to this callback, so each element goes straight into the writer's
    // text.
    auto each = [](json::Writer& w, int v) { w.integer(v); };
    w.beginObject().key("a").list(absent, each).key("b").list(empty, each).key("c").list(some, each);
    // INT64_MIN checks that the most negative 64-bit value comes out with its sign and all
    // nineteen digits.
    w.key("d").boolean(true).key("e").integer(INT64_MIN).key("f").beginObject().endObject().endObject();
    EXPECT_EQ(w.text(), R"({"a":null,"b":[],"c":[1,-2],"d":true,"e":-9223372036854775808,"f":{}})");
    // errorBody wraps the message as the single "error" member and escapes it by the same rules as
    // quote.
    EXPECT_EQ(json::errorBody("x<"), R"({"error":"x\u003c"})");
}

// Members are kept as key/value pairs in document order, so the repeated key "b" appears twice and
// does not overwrite. integral is true for 1 and false for 2.5.
TEST(JsonReader, KeepsOrderAndRepeatedMembers) {
    auto parsed = json::parseOne(R"( {"b":1,"a":[true,null,"x"],"b":2.5} )");
    ASSERT_TRUE(parsed.value);
    const auto& members = parsed.value->members;
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].first, "b");
    EXPECT_TRUE(members[0].second.integral);
    EXPECT_EQ(members[1].second.items.size(), 3u);
    EXPECT_FALSE(members[2].second.integral);
}

// parseOne needs exactly one value with only whitespace around it. Empty or blank text, unclosed
// objects, a trailing comma, a truncated literal, a missing colon and any text after the value are
// all refused.
TEST(JsonReader, RefusesWhatIsNotExactlyOneValue) {
    const char* refused[] = {"", "   ", "{", R"({"a":1)", "{} {}", "{}x", "[1,]", "nul", "{\"a\" 1}"};
    for (const char* text : refused) EXPECT_FALSE(json::parseOne(text).value) << text;
    // Text after a complete value is reported with this specific error string.
    EXPECT_EQ(json::parseOne("{} {}").error, "多余内容");
    // Trailing newlines, tabs and carriage returns count as whitespace and are accepted.
    EXPECT_TRUE(json::parseOne("{}\n \t\r\n").value);
    // The first value alone may be taken from a longer text.
    auto first = json::parseFirst(R"({"session":0}garbage)");
    ASSERT_TRUE(first.value);
    EXPECT_EQ(first.consumed, 13u);
}

TEST(JsonReader, InvalidTextBecomesReplacementCharacter) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"\"a\xff" "b\"", "a" + fffd + "b"},
        {R"("\ud800")", fffd},                  // lone high surrogate
        {R"("\udc00x")", fffd + "x"},           // lone low surrogate
        {R"("\ud800\u0041")", fffd + "A"},      // high, then no low
        {R"("\udbff\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},  // lone, then a pair
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},                // a pair stays
        {R"("\\ud800")", "\\ud800"},            // an escaped backslash, no escape
        {R"("\"\ud800")", "\"" + fffd},
    };
    for (const auto& [text, read] : cases) {
        auto parsed = json::parseOne(text);
        ASSERT_TRUE(parsed.value) << text;
        // For a string value, text holds the decoded result.
        EXPECT_EQ(parsed.value->text, read) << text;
    }
    // In a key as well, and the offsets stay those of the original text.
    auto first = json::parseFirst(R"({"\udfff":1} x)");
    ASSERT_TRUE(first.value);
    EXPECT_EQ(first.value->members[0].first, fffd);
    EXPECT_EQ(first.consumed, 13u);
}

// readInt accepts only numbers written as integers that fit in int64. Both limits pass, and one
// past INT64_MAX fails. A fraction, an exponent or a quoted number is refused even when its value
// is whole. parseOne accepts all of these texts, so only readInt refuses them.
TEST(JsonReader, IntegersMustFitSignedSixtyFourBits) {
    struct Case {
        const char* text;
        bool accepted;
        std::int64_t value;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775807", true, INT64_MAX},
        {"9223372036854775808", false, 0},
        {"1.0", false, 0},
        {"1e3", false, 0},
        {"\"5\"", false, 0},
    };
    for (const auto& c : cases) {
        auto parsed = json::parseOne(c.text);
        ASSERT_TRUE(parsed.value) << c.text;
        std::int64_t out = 0;
        EXPECT_EQ(json::readInt(*parsed.value, out), c.accepted) << c.text;
        // out is compared only when the value is accepted; its contents after a refusal are not
        // checked.
        if (c.accepted) {
            EXPECT_EQ(out, c.value);
        }
    }
}

struct Pair {
    std::string mode;
    // A port that is absent or null must end as 0, which the record cases below expect.
    std::int64_t port = 0;
};

// Builds a table that binds each expected key to a reader lambda writing into p by reference.
// readObject matches each member to an entry and calls its reader, and unknown decides whether an
// unmatched key fails the whole read. The lambdas capture p, so the table is only valid during
// this call.
bool readPair(const json::Value& v, Pair& p, json::Unknown unknown) {
    const std::array<json::Field, 2> fields{{
        {"mode", [&](const json::Value& x) { return json::readText(x, p.mode); }},
        {"port", [&](const json::Value& x) { return json::readInt(x, p.port); }},
    }};
    return json::readObject(v, fields, unknown);
}

// Keys match without regard to case (MODE, Port). A repeated key is read again, so the last one
// wins. Null resets a field to its zero value. Unknown keys fail under refuse and are skipped
// under ignore. A wrongly typed member or a non-object fails. Keys containing U+017F or U+212A are
// treated as unknown.
TEST(JsonRecord, MatchesKeysExactlyThenWithoutCase) {
    struct Case {
        const char* text;
        json::Unknown unknown;
        bool accepted;
        const char* mode;
        std::int64_t port;
    };
    const Case cases[] = {
        {R"({"MODE":"x","Port":7})", json::Unknown::refuse, true, "x", 7},
        {R"({"mode":"a","mode":"b"})", json::Unknown::refuse, true, "b", 0},
        {R"({"mode":"a","mode":null})", json::Unknown::refuse, true, "", 0},  // null: the zero value
        {R"({"port":7,"port":null,"mode":null})", json::Unknown::refuse, true, "", 0},
        {R"({"mode":"a","extra":1})", json::Unknown::refuse, false, "", 0},
        {R"({"mode":"a","extra":1})", json::Unknown::ignore, true, "a", 0},
        {R"({"port":"7"})", json::Unknown::refuse, false, "", 0},
        {R"({"\u017fomething":1})", json::Unknown::refuse, false, "", 0},
        {R"([])", json::Unknown::refuse, false, "", 0},
        {R"({"mo\u212ae":1})", json::Unknown::refuse, false, "", 0},
    };
    for (const auto& c : cases) {
        auto parsed = json::parseOne(c.text);
        ASSERT_TRUE(parsed.value) << c.text;
        Pair p;
        EXPECT_EQ(readPair(*parsed.value, p, c.unknown), c.accepted) << c.text;
        if (c.accepted) {
            EXPECT_EQ(p.mode, c.mode) << c.text;
            EXPECT_EQ(p.port, c.port) << c.text;
        }
    }
}

}  // namespace
