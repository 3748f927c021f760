// The platform-neutral part of the data folder's file access.
#include "files/files.hpp"

#include "common/ascii.hpp"
#include "platform/platform.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

// Draws `count` bytes and turns each into two hex digits, so 8 bytes give a 16-character string;
// if `secureRandom` fails, its error is returned and no text is made.
Result<std::string> randomHex(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    if (Status drawn = secureRandom(bytes); !drawn) return drawn.error();
    std::string hex;
    hex.reserve(count * 2);
    for (unsigned char b : bytes) appendHexByte(hex, b);
    return hex;
}

// Errors go into `ec` instead of being thrown, so an unreadable folder ends the loop quietly. Only
// regular files whose names start with `tempFilePrefix` are removed.
void removeLeftoverTempFiles(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& file = it->path();
        if (platform::displayPath(file.filename()).starts_with(tempFilePrefix) && it->is_regular_file(ec))
            fs::remove(file, ec);
    }
}

Result<std::optional<std::string>> readWholeFile(const std::filesystem::path& file) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::file_status status = fs::status(file, ec);
    // This check comes before the `ec` check so that a missing file gives an empty optional rather
    // than an error.
    if (status.type() == fs::file_type::not_found) return std::optional<std::string>{};
    if (ec) return Error{"stat " + platform::displayPath(file) + ": " + ec.message()};
    if (fs::is_directory(status)) return Error{"read " + platform::displayPath(file) + ": is a directory"};
    // `errno` is cleared first so that the message after a failed open does not come from some
    // earlier call.
    errno = 0;
    std::ifstream in(file, std::ios::binary);
    if (!in) return Error{"open " + platform::displayPath(file) + ": " + std::generic_category().message(errno)};
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Reading to the end sets eof and fail, so only `bad()` counts as a read error.
    if (in.bad()) return Error{"read " + platform::displayPath(file) + ": " + std::generic_category().message(errno)};
    return std::optional<std::string>(std::move(text));
}
