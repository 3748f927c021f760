// The switch list (see list.hpp).
#include "switches/list.hpp"

#include "json/json.hpp"
#include "files/files.hpp"
#include "address/address.hpp"
#include "labels/book.hpp"

#include <set>

namespace switches {

namespace {

// A switch file or body is a few hundred values at most.
constexpr std::size_t maxJsonValues = 4 + maxSwitches * 8;

bool printableAscii(std::string_view text) {
    for (char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

bool fitCrewName(std::string_view name) {
    if (countCharacters(name) > maxCrewNameChars) return false;
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return name.empty() || !isBlank(name);
}

bool readSwitch(const json::Value& v, Switch& out) {
    bool address = false, community = false;
    const json::Field fields[] = {
        {"address", [&](const json::Value& x) { return address = json::readText(x, out.address); }},
        {"community", [&](const json::Value& x) { return community = json::readText(x, out.community); }},
        {"name", [&](const json::Value& x) { return json::readText(x, out.name); }},
    };
    return json::readObject(v, fields, json::Unknown::refuse) && address && community;
}

}  // namespace

Status checkSwitches(const std::vector<Switch>& list) {
    if (list.size() > maxSwitches) return Error{std::string(tooManySwitchesMessage)};
    std::set<Address> seen;
    for (const auto& one : list) {
        auto address = parsePrivateAddress(one.address);
        if (!address) return address.error();
        if (one.community.empty() || one.community.size() > maxCommunityLength || !printableAscii(one.community))
            return Error{fill(std::string(badCommunityMessage), one.address)};
        if (!fitCrewName(one.name)) return Error{fill(std::string(badCrewNameMessage), one.address)};
        if (!seen.insert(*address).second) return Error{fill(std::string(duplicateSwitchMessage), one.address)};
    }
    return {};
}

std::string switchesJson(const std::vector<Switch>& list) {
    json::Writer w;
    w.beginObject().key("switches").beginArray();
    for (const auto& one : list)
    {
        w.beginObject().key("address").string(one.address).key("community").string(one.community);
        // Left out when the crew named none: the file reads as it did before names.
        if (!one.name.empty()) w.key("name").string(one.name);
        w.endObject();
    }
    w.endArray().endObject();
    return w.take();
}

Result<std::vector<Switch>> readSwitchesJson(std::string_view text) {
    const Error unreadable{std::string(unreadableSwitchesMessage)};
    json::Parsed parsed = json::parseOne(text, maxJsonValues);
    if (!parsed.value) return unreadable;
    std::vector<Switch> list;
    bool named = false;  // {} is no list: a page that sent it meant something else
    const json::Field fields[] = {
        {"switches", [&](const json::Value& v) {
             named = true;
             list.clear();
             if (v.isNull()) return true;
             if (v.kind != json::Value::Kind::array) return false;
             for (const auto& item : v.items) {
                 Switch one;
                 if (item.kind != json::Value::Kind::object || !readSwitch(item, one)) return false;
                 list.push_back(std::move(one));
             }
             return true;
         }},
    };
    const bool shaped = parsed.value->kind == json::Value::Kind::object &&
                        json::readObject(*parsed.value, fields, json::Unknown::refuse);
    if (!shaped || !named) return unreadable;
    return list;
}

Result<std::vector<Switch>> loadSwitches(const std::filesystem::path& folder) {
    auto text = readWholeFile(folder / switchesFileName);
    if (!text) return text.error();
    if (!*text) return std::vector<Switch>{};
    auto list = readSwitchesJson(**text);
    if (!list || !checkSwitches(*list)) return Error{std::string(damagedSwitchesMessage)};
    return list;
}

Status saveSwitches(const std::filesystem::path& folder, const std::vector<Switch>& list) {
    if (Status made = makeOwnerFolder(folder); !made) return made;
    if (Status saved = replaceFile(folder / switchesFileName, switchesJson(list)); !saved)
        return Error{std::string(switchesNotSavedMessage)};
    return {};
}

SwitchList::SwitchList(std::filesystem::path folder) : folder_(std::move(folder)) {
    auto kept = loadSwitches(folder_);
    if (kept)
        list_ = std::move(*kept);
    else
        loadProblem_ = kept.error();
}

std::vector<Switch> SwitchList::switches() const {
    std::lock_guard lock(mutex_);
    return list_;
}

bool SwitchList::empty() const {
    std::lock_guard lock(mutex_);
    return list_.empty();
}

ListChange SwitchList::replace(std::vector<Switch> list) {
    std::lock_guard lock(mutex_);
    if (Status checked = checkSwitches(list); !checked)
        return {ListChange::Outcome::refused, checked.error().message, list_};
    if (Status saved = saveSwitches(folder_, list); !saved)
        return {ListChange::Outcome::notSaved, saved.error().message, list_};
    list_ = std::move(list);
    return {ListChange::Outcome::saved, {}, list_};
}

}  // namespace switches
