// The label book store: labels.json in the data folder, the book last read
// from or written to it, its version check and the two /api/labels routes.
#pragma once

#include "common/result.hpp"
#include "labels/book.hpp"
#include "http/message.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

inline constexpr std::string_view labelsFileName = "labels.json";
// Random bytes in a book's version (written as 24 hex digits).
inline constexpr std::size_t versionBytes = 12;

inline constexpr std::string_view damagedFileMessage =
    "原有的网线记录没有打开。请保留 labels.json 文件，找管电脑的人帮忙";
inline constexpr std::string_view unreadableBodyMessage = "网线记录没有读出来，请再试一次";
inline constexpr std::string_view staleVersionMessage = "有人刚保存了记录，请再试一次";
inline constexpr std::string_view notSavedMessage =
    "没有存好。请检查电脑磁盘是否已满，或换一个可以保存文件的位置";

// The one store of the process. Its book is reached only through `lock`,
// so nothing reads or commits it without holding the store's mutex.
class Disk {
public:
    // The store while its lock is held.
    class Locked {
    public:
        const Book& book() const { return disk_.book_; }
        // Writes the rows under a fresh version to labels.json and, on
        // success only, makes them the current book.
        Status commit(Rows rows);

    private:
        friend class Disk;
        explicit Locked(Disk& disk) : disk_(disk), hold_(disk.mutex_) {}
        Disk& disk_;
        std::unique_lock<std::mutex> hold_;
    };

    Disk(std::filesystem::path path, Book book) : path_(std::move(path)), book_(std::move(book)) {}

    // The full path of labels.json.
    const std::filesystem::path& path() const { return path_; }
    Locked lock() { return Locked(*this); }

private:
    std::mutex mutex_;
    const std::filesystem::path path_;
    Book book_;  // rows always present
};

// Prepares the data folder (owner-only) and loads labels.json; a missing
// file is the empty book. A damaged file is never touched.
Result<std::unique_ptr<Disk>> openDisk(const std::filesystem::path& folder);

// GET and HEAD /api/labels, POST /api/labels.
void serveLabels(Disk& disk, const Request& req, Response& res);
void saveLabels(Disk& disk, const Request& req, Response& res);
