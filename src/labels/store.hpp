// The label book store: labels.json in the data folder and the book last
// read from or written to it, reached only under the store's lock.
#pragma once

#include "common/result.hpp"
#include "labels/book.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

inline constexpr std::string_view labelsFileName = "labels.json";
// Random bytes in a book's version (written as 24 hex digits).
inline constexpr std::size_t versionBytes = 12;

inline constexpr std::string_view damagedFileMessage =
    "原有的网线记录没有打开。请保留 labels.json 文件，找管电脑的人帮忙";

// The one store of the process. Its book is reached only through `lock`,
// so nothing reads or commits it without holding the store's mutex.
class LabelStore {
public:
    // The store while its lock is held.
    class Locked {
    public:
        const Book& book() const { return store_.book_; }
        // Writes the rows under a fresh version to labels.json and, on
        // success only, makes them the current book.
        Status commit(Rows rows);

    private:
        friend class LabelStore;
        explicit Locked(LabelStore& store) : store_(store), hold_(store.mutex_) {}
        LabelStore& store_;
        std::unique_lock<std::mutex> hold_;
    };

    LabelStore(std::filesystem::path path, Book book) : path_(std::move(path)), book_(std::move(book)) {}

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
Result<std::unique_ptr<LabelStore>> openLabelStore(const std::filesystem::path& folder);

