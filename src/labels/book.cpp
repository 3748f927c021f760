// The label book's JSON forms and the rules a saved book must keep.
#include "labels/book.hpp"

#include "json/json.hpp"
#include "address/address.hpp"

#include <algorithm>
#include <array>

namespace {

// Calls `each` with every code point of the text; each byte that is not
// valid UTF-8 arrives as one U+FFFD.
template <class Each>
void forEachCodePoint(std::string_view text, Each&& each) {
    const std::string valid = json::validUtf8(text);
    for (std::size_t i = 0; i < valid.size();) {
        auto lead = static_cast<unsigned char>(valid[i]);
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        static constexpr unsigned char leadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
        char32_t point = lead & leadBits[length];
        for (std::size_t k = 1; k < length; ++k)
            point = (point << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
        each(point);
        i += length;
    }
}

// The White_Space property of Unicode, the ideographic space included.
bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool rowKept(const std::string& address, const Tag& tag) {
    return parsePrivateAddress(address).ok() && !isBlank(tag.sw) && !isBlank(tag.port) &&
           countCharacters(tag.sw) <= maxSwitchChars && countCharacters(tag.port) <= maxPortChars &&
           countCharacters(tag.note) <= maxNoteChars && tag.rev.size() <= maxRevBytes;
}

void writeJson(json::Writer& w, const Tag& tag) {
    w.beginObject();
    w.key("sw").string(tag.sw);
    w.key("port").string(tag.port);
    w.key("note").string(tag.note);
    w.key("rev").string(tag.rev);
    w.key("dirty").boolean(tag.dirty);
    w.key("at").integer(tag.at);
    w.endObject();
}

enum class Reading { strict, lenient };

json::Unknown unknownMembers(Reading reading) {
    return reading == Reading::strict ? json::Unknown::refuse : json::Unknown::ignore;
}

bool readTag(const json::Value& v, Tag& tag, Reading reading) {
    const std::array<json::Field, 6> fields{{
        json::textField("sw", tag.sw),
        json::textField("port", tag.port),
        json::textField("note", tag.note),
        json::textField("rev", tag.rev),
        json::boolField("dirty", tag.dirty),
        json::intField("at", tag.at),
    }};
    return json::readObject(v, fields, unknownMembers(reading));
}

// Adds the entries of a rows object; an address named twice keeps its last row.
bool addRows(const json::Value& v, Rows& rows, Reading reading) {
    if (v.kind != json::Value::Kind::object) return false;
    for (const auto& [address, entry] : v.members) {
        Tag tag;  // a null entry stays the empty row, which checkRows refuses
        if (!entry.isNull() && !readTag(entry, tag, reading)) return false;
        rows.insert_or_assign(address, std::move(tag));
    }
    return true;
}

bool readBook(const json::Value& v, Book& book, Reading reading) {
    const std::array<json::Field, 2> fields{{
        json::textField("version", book.version),
        {"rows",
         [&](const json::Value& x) {
             // In a request the last `rows` counts, and a null one leaves no
             // rows (checkRows refuses that); in labels.json a repeated member
             // adds its entries to those read before.
             if (x.isNull()) {
                 book.rows.reset();
                 return true;
             }
             if (reading == Reading::strict || !book.rows) book.rows.emplace();
             return addRows(x, *book.rows, reading);
         }},
    }};
    return json::readObject(v, fields, unknownMembers(reading));
}

}  // namespace

std::size_t countCharacters(std::string_view text) {
    std::size_t count = 0;
    forEachCodePoint(text, [&](char32_t) { ++count; });
    return count;
}

bool isBlank(std::string_view text) {
    bool blank = true;
    forEachCodePoint(text, [&](char32_t c) { blank = blank && isWhiteSpace(c); });
    return blank;
}

Status checkRows(const std::optional<Rows>& rows) {
    if (!rows || rows->size() > maxRows) return Error{std::string(rowsMissingMessage)};
    bool allKept = std::ranges::all_of(*rows, [](const auto& row) { return rowKept(row.first, row.second); });
    if (!allKept) return Error{std::string(badRowMessage)};
    return {};
}

void writeJson(json::Writer& w, const Book& book) {
    w.beginObject();
    w.key("version").string(book.version);
    w.key("rows");
    if (!book.rows) {
        w.null();
    } else {
        writeJson(w, *book.rows);
    }
    w.endObject();
}

void writeJson(json::Writer& w, const Rows& rows) {
    w.beginObject();
    for (const auto& [address, tag] : rows) {
        w.key(address);
        writeJson(w, tag);
    }
    w.endObject();
}

std::string bookJson(const Book& book) {
    json::Writer w;
    writeJson(w, book);
    return w.take();
}

std::string labelsFileText(const Book& book) { return bookJson(book) + '\n'; }

bool readJson(const json::Value& v, Book& book) { return readBook(v, book, Reading::strict); }

std::optional<Book> readLabelsFile(std::string_view text) {
    json::Parsed parsed = json::parseOne(text);
    if (!parsed.value || parsed.value->kind != json::Value::Kind::object) return std::nullopt;
    // A null `rows` would only forget those read before: the file is damaged.
    bool rowsNull = std::ranges::any_of(parsed.value->members, [](const auto& member) {
        return member.second.isNull() && json::sameKeyFolded(member.first, "rows");
    });
    if (rowsNull) return std::nullopt;
    Book book{.version = {}, .rows = Rows{}};
    if (!readBook(*parsed.value, book, Reading::lenient)) return std::nullopt;
    return book;
}
