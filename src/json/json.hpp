// JSON as this service speaks it: one writer whose rules every answer and
// labels.json follow, and a reader that keeps members in order, duplicates
// included, so that strict request bodies and lenient files can each apply
// their own rules on top.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json {

// ---------------------------------------------------------------- writing

// Appends JSON text to a string: compact, "<", ">", "&", U+2028 and U+2029
// escaped, invalid UTF-8 written as U+FFFD. The caller is responsible for
// member order (records in declared order, maps in ascending key order).
class Writer {
public:
    Writer& beginObject();
    Writer& endObject();
    Writer& beginArray();
    Writer& endArray();
    Writer& key(std::string_view name);
    Writer& string(std::string_view text);
    Writer& integer(std::int64_t number);
    Writer& boolean(bool value);
    Writer& null();

    // A list that was never created is null; a created one an array.
    template <class T, class Each>
    Writer& list(const std::optional<std::vector<T>>& items, Each&& each) {
        if (!items) return null();
        beginArray();
        for (const auto& item : *items) each(*this, item);
        return endArray();
    }

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void separate();
    std::string out_;
    // One flag per open container: whether it already holds a value.
    std::vector<bool> filled_;
    bool afterKey_ = false;
};

// The string as a JSON string literal, quotes included.
std::string quote(std::string_view text);

// {"error":"<message>"}: the body of every API refusal.
std::string errorBody(std::string_view message);

// Replaces every byte that does not belong to valid UTF-8 with U+FFFD.
std::string validUtf8(std::string_view text);

// ---------------------------------------------------------------- reading

struct Value {
    enum class Kind { null, boolean, number, string, array, object };

    // Declared here and defaulted below, where Value is complete: defaulted
    // in place, Clang with libstdc++ would need std::pair<std::string, Value>
    // while it still checks whether Value itself can be default-constructed.
    Value();

    Kind kind = Kind::null;
    bool flag = false;                  // boolean
    std::string text;                   // string (valid UTF-8) or number literal
    bool integral = false;              // number: fits a signed 64-bit integer
    std::int64_t integer = 0;           // number, when integral
    std::vector<Value> items;           // array
    std::vector<std::pair<std::string, Value>> members;  // object, in order

    bool isNull() const { return kind == Kind::null; }
};

inline Value::Value() = default;

struct Parsed {
    std::optional<Value> value;  // empty on failure
    std::string error;           // why it failed
    std::size_t consumed = 0;    // bytes of the text that the value used
};

// Parses the first JSON value of the text. Text after the value is left for
// the caller (see `parseOne`). More than `maxValues` values in all
// (containers and their members each count) fail with "too many values":
// the bound on what a text can make the reader hold.
Parsed parseFirst(std::string_view text, std::size_t maxValues = SIZE_MAX);

// Exactly one JSON value with nothing but white space after it.
// Trailing content fails with the error "多余内容".
Parsed parseOne(std::string_view text, std::size_t maxValues = SIZE_MAX);

// ---------------------------------------------------------------- records

// Key matching as both readers do it: an exact match first, and failing
// that one without regard to letter case.
bool sameKeyFolded(std::string_view a, std::string_view b);

// How a record's fields are read from an object. Each field gets an assign
// function that returns false when the value has the wrong shape; given
// null, it sets the field's zero value (empty text, 0, false, no list).
struct Field {
    std::string_view key;
    std::function<bool(const Value&)> assign;
};

enum class Unknown { refuse, ignore };

// Applies an object's members to the fields in the order they occur (so a
// repeated member takes its last value, null included). Fails on a value that is not an object, an unknown member when
// `unknown` is refuse, or a value an assign function refuses.
bool readObject(const Value& value, std::span<const Field> fields, Unknown unknown);

// Typed assigners for the common field kinds; null gives the zero value.
bool readText(const Value& v, std::string& out);
bool readInt(const Value& v, std::int64_t& out);
bool readBool(const Value& v, bool& out);
bool readTextList(const Value& v, std::optional<std::vector<std::string>>& out);

// One row of a record's field table each: the key and the member it fills.
Field textField(std::string_view key, std::string& out);
Field intField(std::string_view key, std::int64_t& out);
Field boolField(std::string_view key, bool& out);
Field textListField(std::string_view key, std::optional<std::vector<std::string>>& out);

// ---------------------------------------------------------------- named values

// The text that stands for one value of an enum in JSON.
template <class Enum>
struct Name {
    Enum value;
    std::string_view text;
};

// The text of a value; "" for a value without a name.
template <class Enum, std::size_t N>
std::string_view nameOf(const std::array<Name<Enum>, N>& names, Enum value) {
    for (const auto& name : names)
        if (value == name.value) return name.text;
    return {};
}
// The same for a value that may be none, which is "".
template <class Enum, std::size_t N>
std::string_view nameOf(const std::array<Name<Enum>, N>& names, std::optional<Enum> value) {
    return value ? nameOf(names, *value) : std::string_view{};
}

// A field whose text is read as one of the names, exactly; any other text
// (or null) reads as none, so the record's own check can refuse it with
// its own message.
template <class Enum, std::size_t N>
Field namedField(std::string_view key, const std::array<Name<Enum>, N>& names, std::optional<Enum>& out) {
    return {key, [&names, &out](const Value& v) {
                std::string text;
                if (!readText(v, text)) return false;
                out.reset();
                for (const auto& name : names)
                    if (text == name.text) out = name.value;
                return true;
            }};
}

}  // namespace json
