// The page files, compiled into the program from ui/ by the build.
#pragma once

#include <string_view>
#include <vector>

struct PageFile {
    std::string_view name;   // "index.html", "app.js", ...
    std::string_view bytes;
};

const std::vector<PageFile>& pageFiles();
