// The label book store: labels.json in the data folder, with its version
// check. (Interface draft: the label store's owner completes it.)
#pragma once

#include "common/result.hpp"
#include "main/http_types.hpp"

#include <filesystem>
#include <memory>

class Disk {
public:
    // The full path of labels.json.
    const std::filesystem::path& path() const;
};

// Prepares the data folder and loads the book.
Result<std::unique_ptr<Disk>> openDisk(const std::filesystem::path& folder);

// GET and HEAD /api/labels, POST /api/labels.
void serveLabels(Disk& disk, const Request& req, Response& res);
void saveLabels(Disk& disk, const Request& req, Response& res);
