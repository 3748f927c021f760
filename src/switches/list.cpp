// The switch list (see list.hpp).
#include "switches/list.hpp"

#include "json/json.hpp"
#include "files/files.hpp"
#include "address/address.hpp"
#include "labels/book.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>

namespace switches {

namespace {

// A switch file or body is a few hundred values at most (an entry: up to 10).
constexpr std::size_t maxJsonValues = 4 + maxSwitches * 12;

// Any byte outside 0x20–0x7E fails, whether char is signed (UTF-8 bytes read as negative) or not.
// Empty text passes, so callers check emptiness themselves.
bool printableAscii(std::string_view text) {
    for (char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// Unlike printableAscii, non-ASCII bytes pass: the cast to unsigned char keeps UTF-8 bytes from
// looking like controls, so only C0 controls and DEL are refused. Length is counted by
// countCharacters, not in bytes. An empty name passes; a non-empty one must not satisfy isBlank.
bool fitCrewName(std::string_view name) {
    if (countCharacters(name) > maxCrewNameChars) return false;
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return name.empty() || !isBlank(name);
}

// Both readSwitch and switchesJson use these names; AuthProtocol::none has no entry here, so it
// cannot be read from JSON.
constexpr std::array<json::Name<snmp::AuthProtocol>, 6> authNames{{
    {snmp::AuthProtocol::md5, "md5"},
    {snmp::AuthProtocol::sha, "sha"},
    {snmp::AuthProtocol::sha224, "sha224"},
    {snmp::AuthProtocol::sha256, "sha256"},
    {snmp::AuthProtocol::sha384, "sha384"},
    {snmp::AuthProtocol::sha512, "sha512"},
}};
// "none" is listed, so "priv":"none" reads as no privacy.
constexpr std::array<json::Name<snmp::PrivProtocol>, 3> privNames{{
    {snmp::PrivProtocol::none, "none"},
    {snmp::PrivProtocol::aes, "aes"},
    {snmp::PrivProtocol::des, "des"},
}};

// Both bounds are byte counts; printableAscii makes each byte one character.
bool fitSecret(std::string_view secret) {
    return secret.size() >= minSecretLength && secret.size() <= maxSecretLength && printableAscii(secret);
}

// Only 3 counts as v3; any other value, valid or not, takes the v2c branches.
bool isV3(const Switch& one) { return one.version == 3; }

// One entry: false for a wrong shape; a mix of versions or an unknown
// protocol sets `refusal` to its message.
bool readSwitch(const json::Value& v, Switch& out, std::string& refusal) {
    // address and community are set only when their text read succeeds; v3Member when any v3
    // member appears at all. version starts at 2, so an entry without "version" reads as v2c.
    bool address = false, community = false, v3Member = false, user = false;
    std::int64_t version = 2;
    std::optional<snmp::AuthProtocol> auth;
    std::optional<snmp::PrivProtocol> priv;
    bool privGiven = false;  // left out, privacy is none; given, it must be known
    // `given` is copied into the inner lambda because the outer call's parameter ends when v3Text
    // returns.
    auto v3Text = [&](std::string& into, bool* given = nullptr) {
        return [&, given](const json::Value& x) {
            v3Member = true;
            if (given) *given = true;
            return json::readText(x, into);
        };
    };
    // Wraps a field made by json::namedField under the same key, marking v3Member before
    // forwarding to its own assign.
    auto named = [&](const json::Field& field, bool* given = nullptr) {
        return json::Field{field.key, [&, given, assign = field.assign](const json::Value& x) {
                               v3Member = true;
                               if (given) *given = true;
                               return assign(x);
                           }};
    };
    // Only "user" and "priv" carry presence flags; the auth protocol and both passwords only mark
    // v3Member.
    const json::Field fields[] = {
        {"address", [&](const json::Value& x) { return address = json::readText(x, out.address); }},
        {"community", [&](const json::Value& x) { return community = json::readText(x, out.community); }},
        {"name", [&](const json::Value& x) { return json::readText(x, out.name); }},
        {"version", [&](const json::Value& x) { return json::readInt(x, version); }},
        {"user", v3Text(out.user.name, &user)},
        named(json::namedField("auth", authNames, auth)),
        {"authPassword", v3Text(out.user.authPassword)},
        named(json::namedField("priv", privNames, priv), &privGiven),
        {"privPassword", v3Text(out.user.privPassword)},
    };
    // An unknown member refuses the entry; an entry without a readable "address" is a wrong shape,
    // leaving refusal empty.
    if (!json::readObject(v, fields, json::Unknown::refuse) || !address) return false;
    auto refuse = [&](std::string_view message) {
        refusal = fill(std::string(message), out.address);
        return false;
    };
    // The version is judged before the rest, so e.g. version 4 gets its own message rather than a
    // mix.
    if (version != 2 && version != 3) return refuse(badVersionMessage);
    out.version = static_cast<int>(version);
    // A missing community is only a wrong shape (false with no refusal); any v3 member is a mix.
    if (version == 2) {
        if (v3Member) return refuse(mixedVersionMessage);
        return community;
    }
    // For v3, a community is a mix and a missing user a wrong shape; an unset auth is refused with
    // badAuthMessage.
    if (community) return refuse(mixedVersionMessage);
    if (!user) return false;
    if (!auth) return refuse(badAuthMessage);
    // privGiven separates "priv" left out (privacy none, below) from "priv" given but left unset
    // by its read.
    if (privGiven && !priv) return refuse(badPrivMessage);
    out.user.auth = *auth;
    out.user.priv = priv.value_or(snmp::PrivProtocol::none);
    return true;
}

}  // namespace

// The count is checked first, then each entry in order; the first fault ends the check.
// parsePrivateAddress's own error is returned as it is.
Status checkSwitches(const std::vector<Switch>& list) {
    if (list.size() > maxSwitches) return Error{std::string(tooManySwitchesMessage)};
    // Duplicates are judged on the parsed Address, not on the text.
    std::set<Address> seen;
    for (const auto& one : list) {
        auto address = parsePrivateAddress(one.address);
        if (!address) return address.error();
        auto refuse = [&](std::string_view message) { return Error{fill(std::string(message), one.address)}; };
        if (one.version != 2 && one.version != 3) return refuse(badVersionMessage);
        if (isV3(one)) {
            const snmp::User& user = one.user;
            if (!one.community.empty()) return refuse(mixedVersionMessage);
            if (user.name.empty() || user.name.size() > maxUserLength || !printableAscii(user.name))
                return refuse(badUserMessage);
            if (user.auth == snmp::AuthProtocol::none) return refuse(badAuthMessage);
            if (!fitSecret(user.authPassword)) return refuse(badAuthPasswordMessage);
            if (user.priv == snmp::PrivProtocol::none) {
                if (!user.privPassword.empty()) return refuse(privPasswordWithoutPrivMessage);
            } else if (!fitSecret(user.privPassword)) {
                return refuse(badPrivPasswordMessage);
            }
        } else {
            // The user must equal a default snmp::User, so any v3 leftover on a v2c entry counts
            // as a mix.
            if (one.user != snmp::User{}) return refuse(mixedVersionMessage);
            if (one.community.empty() || one.community.size() > maxCommunityLength || !printableAscii(one.community))
                return refuse(badCommunityMessage);
        }
        // These two come after the version checks, so an entry faulty both ways reports its
        // version fault.
        if (!fitCrewName(one.name)) return Error{fill(std::string(badCrewNameMessage), one.address)};
        if (!seen.insert(*address).second) return Error{fill(std::string(duplicateSwitchMessage), one.address)};
    }
    return {};
}

// Only saveSwitches in this file passes Secrets::include. A v2c entry gets no "version", which
// readSwitch's default of 2 reads back.
std::string switchesJson(const std::vector<Switch>& list, Secrets secrets) {
    json::Writer w;
    w.beginObject().key("switches").beginArray();
    for (const auto& one : list)
    {
        w.beginObject().key("address").string(one.address);
        if (isV3(one)) {
            const snmp::User& user = one.user;
            w.key("version").integer(3).key("user").string(user.name);
            w.key("auth").string(json::nameOf(authNames, user.auth));
            w.key("priv").string(json::nameOf(privNames, user.priv));
            if (secrets == Secrets::include) {
                w.key("authPassword").string(user.authPassword);
                if (user.priv != snmp::PrivProtocol::none) w.key("privPassword").string(user.privPassword);
            }
        } else {
            // A v2c switch as written before v3: no "version".
            w.key("community").string(one.community);
        }
        // Left out when the crew named none: the file reads as it did before names.
        if (!one.name.empty()) w.key("name").string(one.name);
        w.endObject();
    }
    w.endArray().endObject();
    return w.take();
}

// parseOne caps the value count at maxJsonValues; text it cannot parse gets the generic unreadable
// error.
Result<std::vector<Switch>> readSwitchesJson(std::string_view text) {
    const Error unreadable{std::string(unreadableSwitchesMessage)};
    json::Parsed parsed = json::parseOne(text, maxJsonValues);
    if (!parsed.value) return unreadable;
    std::vector<Switch> list;
    std::string refusal;
    // Set only when the "switches" member appears.
    bool named = false;  // {} is no list: a page that sent it meant something else
    const json::Field fields[] = {
        {"switches", [&](const json::Value& v) {
             named = true;
             list.clear();
             // null is the empty list; a non-array, any non-object item, or any failing entry
             // fails the whole member.
             if (v.isNull()) return true;
             if (v.kind != json::Value::Kind::array) return false;
             for (const auto& item : v.items) {
                 Switch one;
                 if (item.kind != json::Value::Kind::object || !readSwitch(item, one, refusal)) return false;
                 list.push_back(std::move(one));
             }
             return true;
         }},
    };
    const bool shaped = parsed.value->kind == json::Value::Kind::object &&
                        json::readObject(*parsed.value, fields, json::Unknown::refuse);
    // A message from readSwitch wins over the generic one:
    // {"switches":[{"address":"x","version":4}]} returns badVersionMessage.
    if (!refusal.empty()) return Error{std::move(refusal)};
    // {} has no unknown member and so passes readObject, but named stays false, so it is
    // unreadable rather than an empty list.
    if (!shaped || !named) return unreadable;
    return list;
}

// A kept switch matches only with v3, the same address, user name and both protocols; changing any
// of them means typing the passwords again. The first match is used.
std::vector<Switch> withSavedPasswords(std::vector<Switch> asked, const std::vector<Switch>& kept) {
    for (auto& one : asked) {
        if (!isV3(one)) continue;
        auto same = std::ranges::find_if(kept, [&](const Switch& k) {
            return isV3(k) && k.address == one.address && k.user.name == one.user.name &&
                   k.user.auth == one.user.auth && k.user.priv == one.user.priv;
        });
        if (same == kept.end()) continue;
        if (one.user.authPassword.empty()) one.user.authPassword = same->user.authPassword;
        // The privacy password is copied only with privacy on, so a none entry keeps its own for
        // checkSwitches to judge.
        if (one.user.privPassword.empty() && one.user.priv != snmp::PrivProtocol::none)
            one.user.privPassword = same->user.privPassword;
    }
    return asked;
}

// readWholeFile separates a failed read, whose error is returned, from no file, which gives the
// empty list.
Result<std::vector<Switch>> loadSwitches(const std::filesystem::path& folder) {
    auto text = readWholeFile(folder / switchesFileName);
    if (!text) return text.error();
    if (!*text) return std::vector<Switch>{};
    auto list = readSwitchesJson(**text);
    // Any parse or check failure becomes damagedSwitchesMessage.
    if (!list || !checkSwitches(*list)) return Error{std::string(damagedSwitchesMessage)};
    return list;
}

Status saveSwitches(const std::filesystem::path& folder, const std::vector<Switch>& list) {
    // A failure making the folder is returned as it is; a failed replace becomes
    // switchesNotSavedMessage, dropping its own error.
    if (Status made = makeOwnerFolder(folder); !made) return made;
    if (Status saved = replaceFile(folder / switchesFileName, switchesJson(list, Secrets::include)); !saved)
        return Error{std::string(switchesNotSavedMessage)};
    return {};
}

// A load failure is kept in loadProblem_, not thrown, and list_ stays empty.
SwitchList::SwitchList(std::filesystem::path folder) : folder_(std::move(folder)) {
    auto kept = loadSwitches(folder_);
    if (kept)
        list_ = std::move(*kept);
    else
        loadProblem_ = kept.error();
}

// A copy taken under the lock, so a caller never sees a list mid-replace.
std::vector<Switch> SwitchList::switches() const {
    std::lock_guard lock(mutex_);
    return list_;
}

bool SwitchList::empty() const {
    std::lock_guard lock(mutex_);
    return list_.empty();
}

// Order: passwords filled from list_, then check, then save, and only then the list in memory; a
// refusal or failed save returns list_ unchanged. The lock is held across all of it.
ListChange SwitchList::replace(std::vector<Switch> list) {
    std::lock_guard lock(mutex_);
    list = withSavedPasswords(std::move(list), list_);
    if (Status checked = checkSwitches(list); !checked)
        return {ListChange::Outcome::refused, checked.error().message, list_};
    if (Status saved = saveSwitches(folder_, list); !saved)
        return {ListChange::Outcome::notSaved, saved.error().message, list_};
    list_ = std::move(list);
    return {ListChange::Outcome::saved, {}, list_};
}

}  // namespace switches
