// The packages a crew downloads from its online site: any file of the
// downloads folder, and the Windows package that the build made. Served
// with a content type, a file name to save under, and byte ranges so that
// a slow site connection can resume. Given the site's origin, the Windows
// package is served with the settings file that points the program at it.
#pragma once

#include "http/message.hpp"

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

inline constexpr std::string_view windowsPackageName = "Quorvel-Windows.zip";
// The program in the Windows package, beside which its settings file goes.
inline constexpr std::string_view windowsProgramName = "启动Vantoor.exe";
// Files larger than this are not served: each is held in memory while served.
inline constexpr std::uintmax_t maxDownloadBytes = 512ull * 1024 * 1024;

class Downloads {
public:
    // `folder` may be empty; `builtPackage` is served as the Windows package
    // when the folder has none. A link in the folder is followed only to a
    // file in the folder itself. `origin`, already checked, goes into the
    // Windows package's settings file; empty: the package is served as built.
    Downloads(std::filesystem::path folder, std::filesystem::path builtPackage, std::string origin = {});

    // The Windows package that the build made, found beside the running program:
    // the native build puts the program in build/ and the package in build/windows/.
    static std::filesystem::path findBuiltPackage();

    // GET or HEAD of /downloads/<name>.
    void serve(std::string_view name, const Request& req, Response& res) const;

private:
    // A package is read (and the Windows package pointed at the site) once
    // however many ask for it at the same time: the first reads, the others
    // wait for its bytes and share them. A package that cannot be pointed
    // is remembered as such until the file changes; a read that failed is
    // tried again by the next request.
    using Bytes = std::shared_ptr<const std::string>;
    struct Loaded {
        Bytes bytes;           // nullptr: not served
        bool lasting = false;  // not served for what the file holds, until it changes
    };
    struct Cached {
        std::uintmax_t size = 0;
        std::filesystem::file_time_type modified;
        std::shared_future<Loaded> loaded;
    };
    std::filesystem::path locate(std::string_view name) const;
    std::shared_ptr<const std::string> load(const std::filesystem::path& file, bool windowsPackage,
                                            std::string& tag) const;
    // Drops what the cache holds of files deleted or changed since they were read.
    void forgetStale() const;

    std::filesystem::path folder_;
    std::filesystem::path builtPackage_;
    std::string settings_;  // the settings file's text; empty: none
    std::string settingsTag_;  // what the settings add to the ETag
    mutable std::mutex mutex_;
    mutable std::map<std::filesystem::path, Cached> cache_;
};

// A byte range of a body of `size` bytes; first..last inclusive.
struct ByteRange {
    std::uintmax_t first = 0;
    std::uintmax_t last = 0;
};
enum class RangeAnswer { whole, part, unsatisfiable };
// How to answer a Range header: a single range "bytes=a-b", "bytes=a-" or
// "bytes=-n"; anything else (several ranges, other units, nonsense) gets
// the whole body, as HTTP allows.
RangeAnswer parseRange(std::string_view header, std::uintmax_t size, ByteRange& range);
