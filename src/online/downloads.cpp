/*
 * Serves the files of one folder for download, plus the built Windows package, with ETags and
 * single byte ranges. serve drops stale cache entries, accepts only plain names, locates the file
 * without leaving the folder, and loads its bytes through a per-path cache. In that cache one
 * request reads a file and the others wait for the same result. When a site origin is given, the
 * Windows package is handed out with a settings file added, and a checksum of those settings joins
 * its ETag.
 */
#include "online/downloads.hpp"

#include "common/ascii.hpp"
#include "common/ledger_origin.hpp"
#include "http/answers.hpp"
#include "online/package.hpp"
#include "platform/platform.hpp"

#include <boost/crc.hpp>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Plain names only: no folders, no hidden files, nothing to escape.
bool plainName(std::string_view name) {
    // Accepts at most 128 letters, digits, dots, dashes and underscores with no leading dot, so
    // "..", a path or a hidden file never reaches the folder.
    return !name.empty() && name.size() <= 128 && name.front() != '.' &&
           std::ranges::all_of(name, [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_';
           });
}

bool readNumber(std::string_view text, std::uintmax_t& out) {
    if (text.empty()) return false;
    // from_chars takes no sign or space, and the whole text must be used, so "12a" and a value
    // beyond uintmax_t are both rejected.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

RangeAnswer parseRange(std::string_view header, std::uintmax_t size, ByteRange& range) {
    if (!header.starts_with("bytes=")) return RangeAnswer::whole;
    std::string_view spec = header.substr(6);
    // Several ranges, or a header with no dash, get the whole file rather than an error.
    if (spec.find(',') != std::string_view::npos) return RangeAnswer::whole;
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return RangeAnswer::whole;
    std::string_view from = spec.substr(0, dash), to = spec.substr(dash + 1);
    std::uintmax_t a = 0, b = 0;
    if (from.empty()) {  // the last n bytes
        if (!readNumber(to, b)) return RangeAnswer::whole;
        if (b == 0 || size == 0) return RangeAnswer::unsatisfiable;
        // With size 1000, "bytes=-200" gives 800 to 999 and "bytes=-2000" gives 0 to 999;
        // "bytes=-0", or any suffix on an empty file, cannot be satisfied.
        range = {size - std::min(b, size), size - 1};
        return RangeAnswer::part;
    }
    if (!readNumber(from, a)) return RangeAnswer::whole;
    if (to.empty()) {
        b = size == 0 ? 0 : size - 1;
    } else if (!readNumber(to, b) || b < a) {
        return RangeAnswer::whole;
    }
    // With size 1000, "bytes=500-" and "bytes=500-2000" both give 500 to 999, and "bytes=1000-" is
    // unsatisfiable.
    if (a >= size) return RangeAnswer::unsatisfiable;
    range = {a, std::min(b, size - 1)};
    return RangeAnswer::part;
}

Downloads::Downloads(fs::path folder, fs::path builtPackage, std::string origin)
    : folder_(std::move(folder)), builtPackage_(std::move(builtPackage)) {
    if (origin.empty()) return;
    // The CRC-32 of the settings text goes into the package's ETag as a dash plus its four bytes
    // in hex, high byte first, so a change of origin changes the tag.
    settings_ = settingsFileText(origin);
    boost::crc_32_type crc;
    crc.process_bytes(settings_.data(), settings_.size());
    settingsTag_ = "-";
    for (int shift = 24; shift >= 0; shift -= 8) appendHexByte(settingsTag_, (crc.checksum() >> shift) & 0xFF);
}

fs::path Downloads::findBuiltPackage() {
    fs::path folder = platform::programFolder();
    if (folder.empty()) return {};
    std::error_code ec;
    for (auto candidate : {folder / windowsPackageName, folder / "windows" / windowsPackageName})
        if (fs::is_regular_file(candidate, ec)) return candidate;
    // When neither place holds the file yet, the second path is kept anyway; locate checks that it
    // is a regular file on each request.
    return folder / "windows" / windowsPackageName;
}

fs::path Downloads::locate(std::string_view name) const {
    std::error_code ec;
    if (!folder_.empty()) {
        fs::path file = folder_ / std::string(name);
        // A link (or a folder's link) that leads out of the folder is not served.
        fs::path real = fs::canonical(file, ec);
        // The canonical file must sit directly in the canonical folder, so a file in a subfolder
        // is not served either.
        if (!ec && real.parent_path() == fs::canonical(folder_, ec) && !ec && fs::is_regular_file(real, ec))
            return real;
    }
    if (name == windowsPackageName && !builtPackage_.empty() && fs::is_regular_file(builtPackage_, ec))
        return builtPackage_;
    return {};
}

std::shared_ptr<const std::string> Downloads::load(const fs::path& file, bool windowsPackage,
                                                   std::string& tag) const {
    const bool pointed = windowsPackage && !settings_.empty();
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (ec || size > maxDownloadBytes) return nullptr;
    auto modified = fs::last_write_time(file, ec);
    if (ec) return nullptr;
    // The tag is the size and modification count in quotes, plus the settings tag for a pointed
    // package: size 2048 and count 1234 give "2048-1234" with its quotes.
    tag = "\"" + std::to_string(size) + "-" + std::to_string(modified.time_since_epoch().count()) +
          (pointed ? settingsTag_ : "") + "\"";
    std::optional<std::promise<Loaded>> reading;  // set when this request is the one that reads
    std::shared_future<Loaded> loaded;
    {
        std::lock_guard hold(mutex_);
        auto failed = [](const std::shared_future<Loaded>& f) {
            if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
            const Loaded& done = f.get();
            return !done.bytes && !done.lasting;
        };
        Cached& cached = cache_[file];
        // A new read starts when there is none, when the size or time differs, or when the last
        // read failed in a way that can pass. A lasting failure is kept until the file changes.
        if (!cached.loaded.valid() || cached.size != size || cached.modified != modified || failed(cached.loaded)) {
            reading.emplace();
            cached = Cached{size, modified, reading->get_future().share()};
        }
        loaded = cached.loaded;
    }
    // The file is read outside the lock; other requests for it wait in loaded.get() for this
    // read's result.
    if (reading) {
        std::ifstream in(file, std::ios::binary);
        auto read = std::make_shared<std::string>(std::istreambuf_iterator<char>(in),
                                                  std::istreambuf_iterator<char>());
        // Short or failed: the file changed while read; tried again next time.
        bool whole = (in.good() || in.eof()) && read->size() == size;
        if (!whole) {
            reading->set_value(Loaded{});
        } else if (!pointed) {
            reading->set_value(Loaded{std::move(read)});
        } else {
            // A package it cannot read back exactly is not handed out
            // unpointed; the site's operator is told why, once per version
            // of the file, and every request until it changes gets 404 at once.
            auto withSettings = zipWithFile(*read, windowsProgramName, settingsFileName, settings_);
            if (withSettings) {
                reading->set_value(Loaded{std::make_shared<const std::string>(std::move(*withSettings))});
            } else {
                platform::writeText(stderr, withSettings.error().message + "\n");
                reading->set_value(Loaded{nullptr, true});
            }
        }
    }
    return loaded.get().bytes;
}

void Downloads::forgetStale() const {
    // Entries are copied under the lock and the files are examined outside it, so the disk is
    // never touched while the lock is held.
    std::vector<std::pair<fs::path, Cached>> held;
    {
        std::lock_guard hold(mutex_);
        if (cache_.empty()) return;
        held.assign(cache_.begin(), cache_.end());
    }
    for (const auto& [file, cached] : held) {
        std::error_code sizeError, timeError;
        auto size = fs::file_size(file, sizeError);
        auto modified = fs::last_write_time(file, timeError);
        // A file that is gone or cannot be examined counts as changed, and its entry is dropped.
        if (!sizeError && !timeError && size == cached.size && modified == cached.modified) continue;
        std::lock_guard hold(mutex_);
        // Unless a request has read it anew in the meantime.
        if (auto it = cache_.find(file); it != cache_.end() && it->second.size == cached.size &&
                                         it->second.modified == cached.modified)
            cache_.erase(it);
    }
}

void Downloads::serve(std::string_view name, const Request& req, Response& res) const {
    forgetStale();
    fs::path file = plainName(name) ? locate(name) : fs::path();
    std::string tag;
    auto bytes = file.empty() ? nullptr : load(file, name == windowsPackageName, tag);
    // A bad name, a file not found, and a failed read or packing all end in the same 404.
    if (!bytes) {
        notFound(res);
        return;
    }
    res.set("Content-Type", std::string(contentType(name)));
    res.set("Content-Disposition", "attachment; filename=\"" + std::string(name) + "\"");
    res.set("Accept-Ranges", "bytes");
    res.set("ETag", tag);

    const std::string* rangeHeader = req.header("Range");
    const std::string* ifRange = req.header("If-Range");
    ByteRange range;
    // If-Range must equal the quoted tag exactly; otherwise, or with no Range header, the whole
    // file is sent.
    RangeAnswer answer = rangeHeader && (!ifRange || *ifRange == tag)
                             ? parseRange(*rangeHeader, bytes->size(), range)
                             : RangeAnswer::whole;
    switch (answer) {
        case RangeAnswer::whole:
            res.status = 200;
            res.shared = std::move(bytes);
            return;
        case RangeAnswer::unsatisfiable:
            res.remove("Content-Disposition");
            res.set("Content-Range", "bytes */" + std::to_string(bytes->size()));
            plainText(res, 416, "416 Range Not Satisfiable");
            return;
        case RangeAnswer::part:
            res.status = 206;
            res.set("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                         "/" + std::to_string(bytes->size()));
            // For bytes 800 to 999 of 1000 the header reads "bytes 800-999/1000" and the body
            // starts at 800 and is 200 bytes long.
            res.sharedFrom = range.first;
            res.sharedSize = range.last - range.first + 1;
            res.shared = std::move(bytes);
            return;
    }
}
