// The label book's rules and JSON forms: checkRows, the serialisation, and
// the strict and lenient readings.
#include "labels/book.hpp"
#include "json/json.hpp"

#include <gtest/gtest.h>

namespace {

// Fields not named here, such as dirty and at, keep their defaults, which serialise as false and 0
// below.
Tag tag(std::string sw, std::string port, std::string note = "", std::string rev = "") {
    return Tag{.sw = std::move(sw), .port = std::move(port), .note = std::move(note), .rev = std::move(rev)};
}

// Builds strings of an exact character count for the length-limit cases.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// `count` rows on distinct private addresses.
Rows manyRows(std::size_t count) {
    Rows rows;
    for (std::size_t i = 0; i < count; ++i)
        rows["10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)] = tag("S1", "1");
    return rows;
}

struct RowsCase {
    // name becomes the test's suffix. rows is optional so the absent case can be expressed.
    const char* name;
    std::optional<Rows> rows;
    std::string_view wanted;  // empty: accepted
};

class CheckRows : public testing::TestWithParam<RowsCase> {};

TEST_P(CheckRows, AcceptsOrRefusesWithTheMessage) {
    Status result = checkRows(GetParam().rows);
    if (GetParam().wanted.empty()) {
        EXPECT_TRUE(result.ok()) << result.error().message;
    } else {
        // ASSERT stops the test before error() is read on a status that unexpectedly succeeded.
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message, GetParam().wanted);
    }
}

// Limits count characters, not bytes: 64 of these, which is 192 bytes, still pass for the switch.
const std::string chinese = "交";  // three bytes, one character
// A run of this space, or of it with U+00A0, counts as blank just as ASCII spaces and tabs do.
const std::string ideographicSpace = "\u3000";

// Limits tested: at most 4096 rows, where more gives rowsMissingMessage just like absent rows. The
// switch allows 64 characters, the port 32 and the note 128. rev accepts 64 ASCII characters but
// refuses 22 three-byte ones (66 bytes). Blank or empty switch and port values fail, while padding
// around text is kept. Addresses must be private, octets must be at most 255 with no leading
// zeros, and one bad row fails the whole set.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckRows,
    testing::Values(
        RowsCase{"absent", std::nullopt, rowsMissingMessage},
        RowsCase{"empty", Rows{}, ""},
        RowsCase{"rows4096", manyRows(4096), ""},
        RowsCase{"rows4097", manyRows(4097), rowsMissingMessage},
        RowsCase{"plain", Rows{{"192.168.1.5", tag("S1", "01", "", "r1")}}, ""},
        RowsCase{"switch64Chinese", Rows{{"192.168.1.5", tag(repeat(chinese, 64), "1")}}, ""},
        RowsCase{"switch65Chinese", Rows{{"192.168.1.5", tag(repeat(chinese, 65), "1")}}, badRowMessage},
        RowsCase{"port32", Rows{{"10.1.2.3", tag("S", repeat("9", 32))}}, ""},
        RowsCase{"port33", Rows{{"10.1.2.3", tag("S", repeat("9", 33))}}, badRowMessage},
        RowsCase{"note128Chinese", Rows{{"10.1.2.3", tag("S", "1", repeat(chinese, 128))}}, ""},
        RowsCase{"note129", Rows{{"10.1.2.3", tag("S", "1", repeat("x", 129))}}, badRowMessage},
        // Each invalid byte counts as one character.
        RowsCase{"switch64InvalidBytes", Rows{{"10.1.2.3", tag(repeat("\xff", 64), "1")}}, ""},
        RowsCase{"switch65InvalidBytes", Rows{{"10.1.2.3", tag(repeat("\xff", 65), "1")}}, badRowMessage},
        RowsCase{"rev64Ascii", Rows{{"10.1.2.3", tag("S", "1", "", repeat("a", 64))}}, ""},
        RowsCase{"rev22Chinese", Rows{{"10.1.2.3", tag("S", "1", "", repeat(chinese, 22))}}, badRowMessage},
        RowsCase{"switchSpaces", Rows{{"10.1.2.3", tag("  \t ", "1")}}, badRowMessage},
        RowsCase{"switchIdeographicSpaces", Rows{{"10.1.2.3", tag(repeat(ideographicSpace, 3), "1")}},
                 badRowMessage},
        RowsCase{"portIdeographicSpaces", Rows{{"10.1.2.3", tag("S", ideographicSpace + "\u00a0")}},
                 badRowMessage},
        RowsCase{"switchEmpty", Rows{{"10.1.2.3", tag("", "1")}}, badRowMessage},
        // Kept exactly as sent: padding around real text is fine.
        RowsCase{"switchPadded", Rows{{"10.1.2.3", tag(ideographicSpace + "S" + ideographicSpace, " 1 ")}},
                 ""},
        RowsCase{"publicAddress", Rows{{"8.8.8.8", tag("S", "1")}}, badRowMessage},
        RowsCase{"octetOutOfRange", Rows{{"192.168.1.300", tag("S", "1")}}, badRowMessage},
        RowsCase{"leadingZero", Rows{{"192.168.001.5", tag("S", "1")}}, badRowMessage},
        RowsCase{"oneBadAmongGood", Rows{{"10.0.0.1", tag("S", "1")}, {"10.0.0.2", tag("S", "")}},
                 badRowMessage}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BookJson, WritesRowsInKeyTextOrderWithEveryMember) {
    Book book{.version = "abc",
              .rows = Rows{{"192.168.1.9", tag("B", "2")},
                           {"192.168.1.10", Tag{.sw = "A", .port = "01", .note = "", .rev = "", .dirty = true,
                                                .at = 1700000000123}}}};
    EXPECT_EQ(labelsFileText(book),
              R"({"version":"abc","rows":{"192.168.1.10":{"sw":"A","port":"01","note":"","rev":"",)"
              R"("dirty":true,"at":1700000000123},)"
              R"("192.168.1.9":{"sw":"B","port":"2","note":"","rev":"","dirty":false,"at":0}}})"
              "\n");
}

// Markup and the two separators are escaped in the file while the CJK text stays raw.
// readLabelsFile decodes the escapes back to the original note.
TEST(BookJson, EscapesMarkupAndSeparatorsAndReadsThemBack) {
    Book book{.version = "", .rows = Rows{{"10.0.0.1", tag("S", "1", "<b>&\u2028\u2029 东门")}}};
    std::string text = labelsFileText(book);
    EXPECT_NE(text.find(R"("note":"\u003cb\u003e\u0026\u2028\u2029 东门")"), std::string::npos) << text;
    std::optional<Book> back = readLabelsFile(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->rows->at("10.0.0.1").note, "<b>&\u2028\u2029 东门");
}

// An empty book still writes rows as {} rather than null.
TEST(BookJson, EmptyBookIsAnEmptyRowsObject) {
    EXPECT_EQ(labelsFileText(Book{.version = "", .rows = Rows{}}), "{\"version\":\"\",\"rows\":{}}\n");
}

// readLabelsFile is the lenient reading: keys match in any case at both levels, and unknown
// members such as extra or colour are skipped.
TEST(LabelsFile, ReadsKeysInAnyCaseAndIgnoresUnknownMembers) {
    std::optional<Book> book = readLabelsFile(
        R"({"Version":"v1","extra":[1,2],)"
        R"("ROWS":{"10.0.0.1":{"SW":"S","Port":"3","colour":"red","Dirty":true,"AT":5}}})");
    ASSERT_TRUE(book);
    EXPECT_EQ(book->version, "v1");
    ASSERT_EQ(book->rows->size(), 1u);
    const Tag& row = book->rows->at("10.0.0.1");
    EXPECT_EQ(row.sw, "S");
    EXPECT_EQ(row.port, "3");
    EXPECT_TRUE(row.dirty);
    EXPECT_EQ(row.at, 5);
}

TEST(LabelsFile, RepeatedRowsAddUp) {
    std::optional<Book> book = readLabelsFile(
        R"({"rows":{"10.0.0.1":{"sw":"A","port":"1"}},"Rows":{"10.0.0.2":{"sw":"B","port":"2"}},)"
        R"("rows":{"10.0.0.1":{"sw":"C","port":"3"}}})");
    ASSERT_TRUE(book);
    ASSERT_EQ(book->rows->size(), 2u);
    EXPECT_EQ(book->rows->at("10.0.0.1").sw, "C");
    EXPECT_EQ(book->rows->at("10.0.0.2").sw, "B");
}

// An empty object gives version "" and rows present but empty. Invalid bytes are replaced with
// U+FFFD rather than refused.
TEST(LabelsFile, MissingMembersAndInvalidUtf8AreAccepted) {
    std::optional<Book> book = readLabelsFile("{}\n");
    ASSERT_TRUE(book);
    EXPECT_EQ(book->version, "");
    ASSERT_TRUE(book->rows);
    EXPECT_TRUE(book->rows->empty());

    book = readLabelsFile("{\"rows\":{\"10.0.0.1\":{\"sw\":\"A\xff\",\"port\":\"1\"}}}");
    ASSERT_TRUE(book);
    EXPECT_EQ(book->rows->at("10.0.0.1").sw, "A\uFFFD");
}

// Leniency ends at structure and types. Refused are: null rows in any case, truncated or empty
// text, a non-object, trailing text, a wrongly typed version, rows, row, dirty or at, and an at
// that is fractional or beyond int64.
TEST(LabelsFile, DamageIsRefused) {
    const char* damaged[] = {
        R"({"version":"v","rows":null})",
        R"({"version":"v","ROWS":null})",
        R"({"version":"v","rows":{"10.0.0.1":{"sw":"A","po)",
        "",
        "[]",
        R"({"rows":{}} {})",
        R"({"version":1,"rows":{}})",
        R"({"rows":[]})",
        R"({"rows":{"10.0.0.1":"S1"}})",
        R"({"rows":{"10.0.0.1":{"sw":"A","port":"1","dirty":"yes"}}})",
        R"({"rows":{"10.0.0.1":{"sw":"A","port":"1","at":1.5}}})",
        R"({"rows":{"10.0.0.1":{"sw":"A","port":"1","at":9223372036854775808}}})",
    };
    for (const char* text : damaged) EXPECT_FALSE(readLabelsFile(text)) << text;
}

// This is the strict path: parseOne, then readJson. && keeps readJson from being called when
// parsing failed.
bool readStrict(std::string_view text, Book& book) {
    json::Parsed parsed = json::parseOne(text);
    return parsed.value && readJson(*parsed.value, book);
}

// Strict reading refuses unknown members both at the top and inside a row. It also refuses a port
// given as a number.
TEST(BookBody, RefusesUnknownMembersAtAnyDepth) {
    Book book;
    EXPECT_FALSE(readStrict(R"({"version":"","rows":{},"extra":1})", book));
    EXPECT_FALSE(readStrict(R"({"rows":{"10.0.0.1":{"sw":"A","port":"1","colour":"red"}}})", book));
    EXPECT_FALSE(readStrict(R"({"rows":{"10.0.0.1":{"sw":"A","port":1}}})", book));
}

// Absent rows and null rows both leave rows disengaged, while {} gives an engaged empty map. Key
// case is still ignored here.
TEST(BookBody, TellsAbsentAndNullRowsFromEmptyOnes) {
    Book absent, null, empty;
    ASSERT_TRUE(readStrict(R"({"version":"v"})", absent));
    ASSERT_TRUE(readStrict(R"({"version":"v","rows":null})", null));
    ASSERT_TRUE(readStrict(R"({"Version":"v","Rows":{}})", empty));
    EXPECT_FALSE(absent.rows);
    EXPECT_FALSE(null.rows);
    ASSERT_TRUE(empty.rows);
    EXPECT_EQ(empty.version, "v");
}

TEST(BookBody, LastRowsMemberCounts) {
    Book book;
    ASSERT_TRUE(readStrict(
        R"({"rows":{"10.0.0.1":{"sw":"A","port":"1"}},"rows":{"10.0.0.2":{"sw":"B","port":"2"}}})", book));
    ASSERT_EQ(book.rows->size(), 1u);
    EXPECT_EQ(book.rows->begin()->first, "10.0.0.2");
}

}  // namespace
