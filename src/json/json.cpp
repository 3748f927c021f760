// The JSON writer and reader. Boost.JSON's event parser does the tokenising;
// the document model is ours so that member order and repeated members
// survive for the record readers.
#include "json/json.hpp"

#include "common/ascii.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>  // the one translation unit that compiles Boost.JSON

#include <charconv>
#include <iterator>

namespace json {

// ---------------------------------------------------------------- UTF-8

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when its
// first byte does not begin one (overlong forms, surrogates and code points
// above U+10FFFF are invalid).
std::size_t utf8Sequence(std::string_view s) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(0);
    if (b0 < 0x80) return 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < n) return 0;
    if (byte(1) < lo || byte(1) > hi) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return n;
}

constexpr std::string_view replacement = "\xEF\xBF\xBD";

}  // namespace

namespace {

// Whether all of the text is valid UTF-8 (most texts are, and need no copy).
bool isValidUtf8(std::string_view text) {
    while (!text.empty()) {
        if (static_cast<unsigned char>(text[0]) < 0x80) {
            text.remove_prefix(1);
            continue;
        }
        std::size_t n = utf8Sequence(text);
        if (n == 0) return false;
        text.remove_prefix(n);
    }
    return true;
}

// The text, valid UTF-8 taken as it is, without a copy.
std::string takeValidUtf8(std::string& text) {
    std::string out = isValidUtf8(text) ? std::move(text) : validUtf8(text);
    text.clear();
    return out;
}

}  // namespace

std::string validUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        std::size_t n = utf8Sequence(text);
        if (n == 0) {
            out += replacement;
            n = 1;
        } else {
            out.append(text.substr(0, n));
        }
        text.remove_prefix(n);
    }
    return out;
}

// ---------------------------------------------------------------- writing

namespace {

void appendQuoted(std::string& out, std::string_view text) {
    out += '"';
    while (!text.empty()) {
        std::size_t n = utf8Sequence(text);
        if (n == 0) {
            out += replacement;
            text.remove_prefix(1);
            continue;
        }
        std::string_view unit = text.substr(0, n);
        text.remove_prefix(n);
        if (n == 3 && unit == "\xE2\x80\xA8") {
            out += "\\u2028";
        } else if (n == 3 && unit == "\xE2\x80\xA9") {
            out += "\\u2029";
        } else if (n > 1) {
            out.append(unit);
        } else {
            unsigned char c = static_cast<unsigned char>(unit[0]);
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '<':
                case '>':
                case '&':
                    out += "\\u00";
                    appendHexByte(out, c);
                    break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        appendHexByte(out, c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
        }
    }
    out += '"';
}

}  // namespace

void Writer::separate() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!filled_.empty()) {
        if (filled_.back()) out_ += ',';
        filled_.back() = true;
    }
}

Writer& Writer::beginObject() {
    separate();
    out_ += '{';
    filled_.push_back(false);
    return *this;
}

Writer& Writer::endObject() {
    out_ += '}';
    filled_.pop_back();
    return *this;
}

Writer& Writer::beginArray() {
    separate();
    out_ += '[';
    filled_.push_back(false);
    return *this;
}

Writer& Writer::endArray() {
    out_ += ']';
    filled_.pop_back();
    return *this;
}

Writer& Writer::key(std::string_view name) {
    separate();
    appendQuoted(out_, name);
    out_ += ':';
    afterKey_ = true;
    return *this;
}

Writer& Writer::string(std::string_view text) {
    separate();
    appendQuoted(out_, text);
    return *this;
}

Writer& Writer::integer(std::int64_t number) {
    separate();
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number);
    out_.append(buf, end);
    return *this;
}

Writer& Writer::boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
    return *this;
}

Writer& Writer::null() {
    separate();
    out_ += "null";
    return *this;
}

std::string quote(std::string_view text) {
    std::string out;
    appendQuoted(out, text);
    return out;
}

std::string errorBody(std::string_view message) {
    Writer w;
    w.beginObject().key("error").string(message).endObject();
    return w.take();
}

// ---------------------------------------------------------------- reading

namespace {

namespace bj = boost::json;

// Builds our document model from the parser's events.
struct Builder {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    explicit Builder(std::size_t maxValues) : maxValues(maxValues) {}

    // The values and members of the open containers, innermost last, each
    // container's from its mark on: a container's vector is made once, at
    // its exact size, when it closes (growing it value by value cost more
    // time in moves and page faults than the parsing itself).
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;
    struct Open {
        Value::Kind kind;
        std::size_t mark;
    };
    std::vector<Open> stack;
    std::vector<std::string> keys;  // a key waiting for its value
    std::string part;               // string or key being assembled
    std::string number;             // number literal being assembled
    std::optional<Value> root;
    std::size_t maxValues;
    std::size_t values = 0;

    bool put(Value v) {
        if (++values > maxValues) return false;
        if (stack.empty()) {
            root = std::move(v);
        } else if (stack.back().kind == Value::Kind::array) {
            items.push_back(std::move(v));
        } else {
            members.emplace_back(std::move(keys.back()), std::move(v));
            keys.pop_back();
        }
        return true;
    }
    bool open(Value::Kind kind) {
        stack.push_back({kind, kind == Value::Kind::array ? items.size() : members.size()});
        return true;
    }
    template <class T>
    static std::vector<T> takeFrom(std::vector<T>& all, std::size_t mark) {
        std::vector<T> mine;
        mine.reserve(all.size() - mark);
        std::move(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end(), std::back_inserter(mine));
        all.erase(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
        return mine;
    }
    bool close() {
        Open o = stack.back();
        stack.pop_back();
        Value v;
        v.kind = o.kind;
        if (o.kind == Value::Kind::array) v.items = takeFrom(items, o.mark);
        else v.members = takeFrom(members, o.mark);
        return put(std::move(v));
    }
    bool putNumber(bj::string_view last, bool integral, std::int64_t i) {
        number.append(last.data(), last.size());
        Value v;
        v.kind = Value::Kind::number;
        v.text = std::move(number);
        number.clear();
        v.integral = integral;
        v.integer = i;
        return put(std::move(v));
    }

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }
    bool on_array_begin(bj::error_code&) { return open(Value::Kind::array); }
    bool on_array_end(std::size_t, bj::error_code&) { return close(); }
    bool on_object_begin(bj::error_code&) { return open(Value::Kind::object); }
    bool on_object_end(std::size_t, bj::error_code&) { return close(); }
    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
        part.append(s.data(), s.size());
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
        part.append(s.data(), s.size());
        Value v;
        v.kind = Value::Kind::string;
        v.text = takeValidUtf8(part);
        return put(std::move(v));
    }
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        part.append(s.data(), s.size());
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
        part.append(s.data(), s.size());
        keys.push_back(takeValidUtf8(part));
        return true;
    }
    bool on_number_part(bj::string_view s, bj::error_code&) {
        number.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, bj::string_view s, bj::error_code&) { return putNumber(s, true, i); }
    bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code&) { return putNumber(s, false, 0); }
    bool on_double(double, bj::string_view s, bj::error_code&) { return putNumber(s, false, 0); }
    bool on_bool(bool b, bj::error_code&) {
        Value v;
        v.kind = Value::Kind::boolean;
        v.flag = b;
        return put(std::move(v));
    }
    bool on_null(bj::error_code&) { return put(Value{}); }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The UTF-16 unit of a \uXXXX escape at `at`, or -1.
int escapedUnit(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    int unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        int digit = hexDigitValue(text[i]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// JSON allows an escaped surrogate that is not half of a pair ("\ud800");
// the tokeniser refuses it. Such escapes read as U+FFFD, as invalid UTF-8
// does, so they are rewritten to \ufffd in a copy of the text (same length:
// offsets into it stay those of the original). Nothing when there are none.
std::optional<std::string> withLoneSurrogatesReplaced(std::string_view text) {
    std::optional<std::string> fixed;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            inString = !inString;
        } else if (inString && c == '\\') {
            int unit = escapedUnit(text, i);
            if (unit < 0xD800 || unit > 0xDFFF) {
                ++i;  // the escaped character, whichever
                continue;
            }
            int next = escapedUnit(text, i + 6);
            if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
                i += 11;  // a proper pair
                continue;
            }
            if (!fixed) fixed.emplace(text);
            fixed->replace(i + 2, 4, "fffd");
            i += 5;
        }
    }
    return fixed;
}

}  // namespace

Parsed parseFirst(std::string_view text, std::size_t maxValues) {
    auto fixed = withLoneSurrogatesReplaced(text);
    if (fixed) text = *fixed;
    bj::parse_options options;
    options.allow_invalid_utf8 = true;  // invalid bytes become U+FFFD
    options.max_depth = 1000;
    bj::basic_parser<Builder> parser(options, maxValues);
    bj::error_code ec;
    Parsed result;
    // The parser stops at the end of the first complete value.
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec == bj::error::extra_data) ec = {};
    if (parser.handler().values > maxValues) {
        result.error = "too many values";
        return result;
    }
    if (ec || !parser.done() || !parser.handler().root) {
        result.error = text.find_first_not_of(" \t\r\n") == std::string_view::npos
                           ? std::string("EOF")
                           : ec ? ec.message() : std::string("unexpected end of JSON input");
        return result;
    }
    result.value = std::move(parser.handler().root);
    result.consumed = used;
    return result;
}

Parsed parseOne(std::string_view text, std::size_t maxValues) {
    Parsed result = parseFirst(text, maxValues);
    if (!result.value) return result;
    for (std::size_t i = result.consumed; i < text.size(); ++i) {
        if (!isJsonSpace(text[i])) {
            result.value.reset();
            result.error = "多余内容";
            return result;
        }
    }
    return result;
}

// ---------------------------------------------------------------- records

namespace {

// Simple case folding for key comparison. Besides ASCII letters, the Kelvin
// sign folds to k and the long s to s, as Unicode simple folding has it.
std::string foldKey(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (std::size_t i = 0; i < key.size(); ++i) {
        char c = key[i];
        if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {  // U+212A KELVIN SIGN
            out += 'k';
            i += 2;
        } else if (key.compare(i, 2, "\xC5\xBF") == 0) {  // U+017F LATIN SMALL LETTER LONG S
            out += 's';
            i += 1;
        } else {
            out += asciiLower(c);
        }
    }
    return out;
}

}  // namespace

bool sameKeyFolded(std::string_view a, std::string_view b) { return foldKey(a) == foldKey(b); }

bool readObject(const Value& value, std::span<const Field> fields, Unknown unknown) {
    if (value.kind != Value::Kind::object) return false;
    for (const auto& [name, member] : value.members) {
        const Field* field = nullptr;
        for (const auto& f : fields)
            if (f.key == name) field = &f;
        if (!field)
            for (const auto& f : fields)
                if (sameKeyFolded(f.key, name)) {
                    field = &f;
                    break;
                }
        if (!field) {
            if (unknown == Unknown::refuse) return false;
            continue;
        }
        if (!field->assign(member)) return false;
    }
    return true;
}

bool readText(const Value& v, std::string& out) {
    if (v.isNull()) {
        out.clear();
        return true;
    }
    if (v.kind != Value::Kind::string) return false;
    out = v.text;
    return true;
}

bool readInt(const Value& v, std::int64_t& out) {
    if (v.isNull()) {
        out = 0;
        return true;
    }
    if (v.kind != Value::Kind::number || !v.integral) return false;
    out = v.integer;
    return true;
}

bool readBool(const Value& v, bool& out) {
    if (v.isNull()) {
        out = false;
        return true;
    }
    if (v.kind != Value::Kind::boolean) return false;
    out = v.flag;
    return true;
}

bool readTextList(const Value& v, std::optional<std::vector<std::string>>& out) {
    if (v.isNull()) {
        out.reset();
        return true;
    }
    if (v.kind != Value::Kind::array) return false;
    std::vector<std::string> list;
    list.reserve(v.items.size());
    for (const auto& item : v.items) {
        // A null entry in a list of texts stays the empty text.
        if (item.isNull()) {
            list.emplace_back();
            continue;
        }
        if (item.kind != Value::Kind::string) return false;
        list.push_back(item.text);
    }
    out = std::move(list);
    return true;
}

Field textField(std::string_view key, std::string& out) {
    return {key, [&out](const Value& v) { return readText(v, out); }};
}

Field intField(std::string_view key, std::int64_t& out) {
    return {key, [&out](const Value& v) { return readInt(v, out); }};
}

Field boolField(std::string_view key, bool& out) {
    return {key, [&out](const Value& v) { return readBool(v, out); }};
}

Field textListField(std::string_view key, std::optional<std::vector<std::string>>& out) {
    return {key, [&out](const Value& v) { return readTextList(v, out); }};
}

}  // namespace json
