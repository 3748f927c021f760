/*
 * Opens the label store by preparing the owner-only folder, removing leftover temporary files and
 * loading labels.json; without file text the book stays empty with an empty version, and a damaged
 * file ends opening with damagedFileMessage. Commits go through the store's lock.
 */
#include "labels/store.hpp"

#include "files/files.hpp"

Result<std::unique_ptr<LabelStore>> openLabelStore(const std::filesystem::path& folder) {
    if (Status made = makeOwnerFolder(folder); !made) return made.error();
    removeLeftoverTempFiles(folder);
    std::filesystem::path path = folder / labelsFileName;
    Result<std::optional<std::string>> text = readWholeFile(path);
    if (!text) return text.error();
    Book book{.version = {}, .rows = Rows{}};
    if (*text) {
        std::optional<Book> stored = readLabelsFile(**text);
        if (!stored) return Error{std::string(damagedFileMessage)};
        book = std::move(*stored);
    }
    return std::make_unique<LabelStore>(std::move(path), std::move(book));
}

Status LabelStore::Locked::commit(Rows rows) {
    // A fresh random version makes any save based on the previous version stale.
    Result<std::string> version = randomHex(versionBytes);
    if (!version) return version.error();
    Book next{.version = std::move(*version), .rows = std::move(rows)};
    // The file is replaced first, so a failed write leaves the in-memory book matching the file.
    if (Status replaced = replaceFile(store_.path_, labelsFileText(next)); !replaced) return replaced;
    store_.book_ = std::move(next);
    return {};
}
