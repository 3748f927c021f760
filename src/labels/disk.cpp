// The label store: loading labels.json, the version-checked save and the
// route handlers of the label book.
#include "disk.hpp"

#include "labels/files.hpp"
#include "json/json.hpp"

Result<std::unique_ptr<Disk>> openDisk(const std::filesystem::path& folder) {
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
    return std::make_unique<Disk>(std::move(path), std::move(book));
}

Status Disk::Locked::commit(Rows rows) {
    Result<std::string> version = randomHex(versionBytes);
    if (!version) return version.error();
    Book next{.version = std::move(*version), .rows = std::move(rows)};
    if (Status replaced = replaceFile(disk_.path_, labelsFileText(next)); !replaced) return replaced;
    disk_.book_ = std::move(next);
    return {};
}

// Both handlers serialise their answer while they hold the lock and leave
// the writing to the server after it is released: the answer is already
// fixed, and a slow client then never holds up the other saves.

void serveLabels(Disk& disk, const Request&, Response& res) {
    std::string answer = bookJson(disk.lock().book());
    reply(res, 200, answer);
}

void saveLabels(Disk& disk, const Request& req, Response& res) {
    Book body;
    if (!readBody(req, [&](const json::Value& v) { return readJson(v, body); }).empty()) {
        replyError(res, 400, unreadableBodyMessage);
        return;
    }
    if (Status checked = checkRows(body.rows); !checked) {
        replyError(res, 400, checked.error().message);
        return;
    }
    int status = 200;
    std::string answer;
    {
        // The version compare and the commit under one lock: of two saves
        // based on the same version exactly one succeeds.
        Disk::Locked store = disk.lock();
        if (body.version != store.book().version) {
            status = 409;
            answer = json::errorBody(staleVersionMessage);
        } else if (!store.commit(std::move(*body.rows))) {
            status = 500;  // the cause is neither shown nor logged
            answer = json::errorBody(notSavedMessage);
        } else {
            answer = bookJson(store.book());
        }
    }
    reply(res, status, answer);
}
