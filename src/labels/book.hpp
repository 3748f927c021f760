// The label book as the page, labels.json and the cloud sync see it: its
// records, their JSON form (strict for request bodies, lenient for the file)
// and the rules a saved book must keep.
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace json {
class Writer;
struct Value;
}  // namespace json

// One labelled cable.
struct Tag {
    std::string sw;          // the switch's name as the crew calls it
    std::string port;        // the port on that switch, as text
    std::string note;        // where the camera hangs; may be empty
    std::string rev;         // the cloud ledger's revision this row is based on
    bool dirty = false;      // holds a local change the cloud has not confirmed
    std::int64_t at = 0;     // last edit, ms since the epoch
};

// Rows keyed by camera address. std::string orders keys byte by byte, which
// for UTF-8 is the order of their characters (10.0.0.10 before 10.0.0.9).
using Rows = std::map<std::string, Tag>;

// The whole label book.
struct Book {
    std::string version;        // empty until the first save, then 24 hex digits
    std::optional<Rows> rows;   // absent only in a request body that left it out
};

inline constexpr std::size_t maxRows = 4096;
inline constexpr std::size_t maxSwitchChars = 64;
inline constexpr std::size_t maxPortChars = 32;
inline constexpr std::size_t maxNoteChars = 128;
inline constexpr std::size_t maxRevBytes = 64;

inline constexpr std::string_view rowsMissingMessage = "记录没读出来，或已超过 4096 条";
inline constexpr std::string_view badRowMessage = "请检查 IP、交换机名字、插孔号和位置";

// Whether the rows may be saved: present, at most 4096 of them, every key a
// private camera address, every row within the limits. All rows share one
// message; the check does not say which row failed.
Status checkRows(const std::optional<Rows>& rows);

// The book as JSON: members in declared order, rows in key order.
void writeJson(json::Writer& w, const Book& book);
// A rows map alone, as it stands inside a book.
void writeJson(json::Writer& w, const Rows& rows);
// The serialised book without the final line feed (reply adds it).
std::string bookJson(const Book& book);
// The exact contents of labels.json: the serialised book and one line feed.
std::string labelsFileText(const Book& book);

// Strict reading of a request body: unknown members refused at any depth.
bool readJson(const json::Value& v, Book& book);

// Lenient reading of labels.json: keys in any letter case, unknown members
// ignored, repeated `rows` members adding up. Nothing when the text is
// damaged: not one JSON object, a value of the wrong type, or `rows` null.
std::optional<Book> readLabelsFile(std::string_view text);

// Unicode code points of the text, each byte that is not valid UTF-8
// counting as one.
std::size_t countCharacters(std::string_view text);
// Whether the text holds nothing but Unicode white space (or nothing).
bool isBlank(std::string_view text);
