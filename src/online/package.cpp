#include "online/package.hpp"

#include "common/ascii.hpp"

#include <boost/crc.hpp>

#include <algorithm>
#include <map>
#include <cstdint>
#include <optional>
#include <vector>

namespace {

constexpr std::uint32_t localSignature = 0x04034b50;
constexpr std::uint32_t centralSignature = 0x02014b50;
constexpr std::uint32_t endSignature = 0x06054b50;
constexpr std::uint32_t zip64LocatorSignature = 0x07064b50;
constexpr std::size_t localFixed = 30;
constexpr std::size_t centralFixed = 46;
constexpr std::size_t endFixed = 22;
constexpr std::size_t zip64LocatorSize = 20;
constexpr std::uint16_t utf8Names = 0x0800;
constexpr std::uint16_t dataDescriptorFlag = 0x0008;
// A data descriptor's CRC and two sizes; a signature may come before them.
constexpr std::size_t descriptorLeast = 12;
constexpr std::uint16_t storedVersion = 10;  // 1.0: stored, no folders needed
constexpr std::uint16_t madeOnDos = 20;      // MS-DOS attributes, 2.0

constexpr const char* unreadable = "Windows 包读不懂（%s），没法放进设置文件";

Error refuse(std::string_view why) { return Error{fill(unreadable, why)}; }

std::uint32_t read32(std::string_view bytes, std::size_t at) {
    auto b = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(bytes[at + i])); };
    return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}
std::uint16_t read16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}
void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}
void set32(std::string& out, std::size_t at, std::uint32_t v) {
    std::string bytes;
    put32(bytes, v);
    out.replace(at, 4, bytes);
}

struct Entry {
    std::string_view central;  // the whole central directory record
    std::string_view name;
    std::string key;  // the name as Windows extracts it (see extractedKey)
    std::uint32_t localOffset = 0;
    std::uint32_t localEnd = 0;  // where the next entry or the directory starts
};

// The new entry's fields that its local header and its directory record
// share, from "version needed" to "extra field length".
struct Stored {
    std::uint16_t time, date;
    std::uint32_t crc, size;
    std::uint16_t nameLength;
};
void putStoredFields(std::string& out, const Stored& entry) {
    put16(out, storedVersion);
    put16(out, utf8Names);
    put16(out, 0);  // stored, not compressed
    put16(out, entry.time);
    put16(out, entry.date);
    put32(out, entry.crc);
    put32(out, entry.size);  // compressed
    put32(out, entry.size);
    put16(out, entry.nameLength);
    put16(out, 0);  // no extra field
}

// The parts of an entry's name as Windows extracts it: "\" is a folder
// mark like "/", empty and "." parts vanish, and each part loses its
// trailing dots and spaces. Nothing when the name leaves the folder the
// package is unpacked in (a ".." part, a drive, a leading slash).
std::optional<std::vector<std::string>> extractedParts(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\' || name.find(':') != std::string_view::npos)
        return std::nullopt;
    std::vector<std::string> parts;
    while (!name.empty()) {
        std::size_t cut = std::min(name.find_first_of("/\\"), name.size());
        std::string part(name.substr(0, cut));
        name.remove_prefix(std::min(cut + 1, name.size()));
        if (part == "..") return std::nullopt;
        while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
        if (!part.empty()) parts.push_back(std::move(part));
    }
    return parts;
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
    return out;
}

// Two names that Windows extracts to the same file have the same key. Only
// ASCII letters are folded: the names this rewriter looks for are ASCII.
std::string keyOf(const std::vector<std::string>& parts, std::size_t count) {
    std::string key = joined(parts, count);
    for (char& c : key) c = asciiLower(c);
    return key;
}

bool isFolder(std::string_view name) { return name.ends_with('/') || name.ends_with('\\'); }

// The end record's position: the last signature whose comment runs exactly to the end.
std::optional<std::size_t> findEnd(std::string_view zip) {
    if (zip.size() < endFixed) return std::nullopt;
    std::size_t lowest = zip.size() > endFixed + 0xFFFF ? zip.size() - endFixed - 0xFFFF : 0;
    for (std::size_t at = zip.size() - endFixed + 1; at-- > lowest;)
        if (read32(zip, at) == endSignature && at + endFixed + read16(zip, at + 20) == zip.size()) return at;
    return std::nullopt;
}

// An entry's local header against its directory record: at its place,
// with the same name, flags and method, and (unless a data descriptor
// after the data carries them) the same CRC and sizes; its data, and the
// descriptor, before the next entry. Extra fields may differ, as many
// packers write them so.
Status localHeaderAgrees(std::string_view zip, const Entry& entry) {
    const std::size_t at = entry.localOffset;
    if (at + localFixed > entry.localEnd || read32(zip, at) != localSignature) return refuse("文件头不对");
    const std::uint16_t flags = read16(zip, at + 6);
    const std::size_t nameLength = read16(zip, at + 26), extraLength = read16(zip, at + 28);
    const std::size_t compressed = read32(entry.central, 20);
    const bool descriptor = flags & dataDescriptorFlag;
    const std::size_t used = localFixed + nameLength + extraLength + compressed + (descriptor ? descriptorLeast : 0);
    if (at + used > entry.localEnd) return refuse("文件数据超出了范围");
    if (zip.substr(at + localFixed, nameLength) != entry.name || flags != read16(entry.central, 8) ||
        read16(zip, at + 8) != read16(entry.central, 10))
        return refuse("文件头和目录不一致");
    if (!descriptor && (read32(zip, at + 14) != read32(entry.central, 16) ||
                        read32(zip, at + 18) != compressed || read32(zip, at + 22) != read32(entry.central, 24)))
        return refuse("文件头和目录不一致");
    return {};
}

}  // namespace

Result<std::string> zipWithFile(std::string_view zip, std::string_view besideName, std::string_view fileName,
                                std::string_view content) {
    auto end = findEnd(zip);
    if (!end) return refuse("没有目录结尾");
    const std::size_t e = *end;
    const std::uint16_t count = read16(zip, e + 10);
    const std::uint32_t directorySize = read32(zip, e + 12), directoryAt = read32(zip, e + 16);
    if (read16(zip, e + 4) != 0 || read16(zip, e + 6) != 0 || read16(zip, e + 8) != count)
        return refuse("分卷");
    if (count == 0xFFFF || directoryAt == 0xFFFFFFFF ||
        (e >= zip64LocatorSize && read32(zip, e - zip64LocatorSize) == zip64LocatorSignature))
        return refuse("ZIP64");
    if (std::size_t(directoryAt) + directorySize != e) return refuse("目录位置不对");

    std::vector<Entry> entries;
    std::size_t at = directoryAt;
    while (entries.size() < count) {
        if (at + centralFixed > e || read32(zip, at) != centralSignature) return refuse("目录条目不对");
        const std::size_t nameLength = read16(zip, at + 28);
        std::size_t length = centralFixed + nameLength + read16(zip, at + 30) + read16(zip, at + 32);
        if (at + length > e) return refuse("目录条目不对");
        Entry entry{zip.substr(at, length), zip.substr(at + centralFixed, nameLength), {}, read32(zip, at + 42)};
        if (read16(zip, at + 34) != 0 || entry.localOffset == 0xFFFFFFFF || read32(zip, at + 20) == 0xFFFFFFFF ||
            read32(zip, at + 24) == 0xFFFFFFFF)
            return refuse("ZIP64");
        if (std::size_t(entry.localOffset) + localFixed > directoryAt) return refuse("文件头的位置不对");
        entries.push_back(std::move(entry));
        at += length;
    }
    if (at != e) return refuse("目录大小不对");

    // Each entry's local bytes run to the next entry's (or the directory);
    // its header must agree with its directory record and its data fit.
    std::vector<Entry*> byOffset;
    for (Entry& entry : entries) byOffset.push_back(&entry);
    std::ranges::sort(byOffset, {}, &Entry::localOffset);
    for (std::size_t i = 0; i < byOffset.size(); ++i) {
        Entry& entry = *byOffset[i];
        entry.localEnd = i + 1 < byOffset.size() ? byOffset[i + 1]->localOffset : directoryAt;
        if (Status agrees = localHeaderAgrees(zip, entry); !agrees) return agrees.error();
    }

    // Names as they land on disk: none may leave the folder, and no two
    // entries may land on the same file (nor a file where a folder goes),
    // or the order of extraction would decide which one the crew gets.
    std::map<std::string, bool> landed;  // key -> is a folder
    std::vector<std::vector<std::string>> parts(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto extracted = extractedParts(entries[i].name);
        if (!extracted || extracted->empty()) return refuse("文件名不对");
        parts[i] = std::move(*extracted);
        entries[i].key = keyOf(parts[i], parts[i].size());
        const bool folder = isFolder(entries[i].name);
        auto [it, fresh] = landed.emplace(entries[i].key, folder);
        if (!fresh && !(folder && it->second)) return refuse("有重名的文件");
    }
    for (std::size_t i = 0; i < entries.size(); ++i)
        for (std::size_t depth = 1; depth < parts[i].size(); ++depth)
            if (auto it = landed.find(keyOf(parts[i], depth)); it != landed.end() && !it->second)
                return refuse("有重名的文件");

    const std::size_t firstLocal = byOffset.empty() ? directoryAt : byOffset.front()->localOffset;
    const std::string besideKey = keyOf({std::string(besideName)}, 1);
    auto isBeside = [&](std::size_t i) {
        return !isFolder(entries[i].name) && keyOf({parts[i].back()}, 1) == besideKey;
    };
    std::size_t beside = 0;
    while (beside < entries.size() && !isBeside(beside)) ++beside;
    if (beside == entries.size()) return refuse("没有 " + std::string(besideName));
    std::vector<std::string> nameParts(parts[beside].begin(), parts[beside].end() - 1);
    nameParts.emplace_back(fileName);
    const std::string name = joined(nameParts, nameParts.size());
    const std::string nameKey = keyOf(nameParts, nameParts.size());
    const std::uint16_t time = read16(entries[beside].central, 12), date = read16(entries[beside].central, 14);
    std::erase_if(entries, [&](const Entry& entry) { return entry.key == nameKey; });
    if (std::ranges::any_of(entries, [&](const Entry& entry) { return entry.key.starts_with(nameKey + "/"); }))
        return refuse("有重名的文件");
    if (entries.size() + 1 >= 0xFFFF) return refuse("文件太多");
    if (name.size() > 0xFFFF || content.size() >= 0xFFFFFFFF) return refuse("名字或内容太长");

    boost::crc_32_type crc;
    crc.process_bytes(content.data(), content.size());
    const Stored stored{time, date, crc.checksum(), static_cast<std::uint32_t>(content.size()),
                        static_cast<std::uint16_t>(name.size())};

    // Whatever precedes the first entry stays; the kept entries follow in
    // their old order, closed up where a replaced entry was.
    std::string out(zip.substr(0, firstLocal));
    std::vector<std::uint32_t> moved(entries.size());
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::ranges::sort(order, {}, [&](std::size_t i) { return entries[i].localOffset; });
    for (std::size_t i : order) {
        moved[i] = static_cast<std::uint32_t>(out.size());
        out.append(zip.substr(entries[i].localOffset, entries[i].localEnd - entries[i].localOffset));
    }
    const std::size_t newLocal = out.size();
    put32(out, localSignature);
    putStoredFields(out, stored);
    out += name;
    out += content;

    const std::size_t directory = out.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::size_t at = out.size();
        out += entries[i].central;
        set32(out, at + 42, moved[i]);
    }
    put32(out, centralSignature);
    put16(out, madeOnDos);
    putStoredFields(out, stored);
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    put32(out, 0);  // external attributes
    put32(out, static_cast<std::uint32_t>(newLocal));
    out += name;
    const std::size_t directoryEnd = out.size();
    if (directoryEnd > 0xFFFFFFFF) return refuse("太大");

    put32(out, endSignature);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(entries.size() + 1));
    put16(out, static_cast<std::uint16_t>(entries.size() + 1));
    put32(out, static_cast<std::uint32_t>(directoryEnd - directory));
    put32(out, static_cast<std::uint32_t>(directory));
    out += zip.substr(e + 20);  // the comment, with its length
    return out;
}
