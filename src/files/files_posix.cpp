// The data folder's file access on POSIX systems: getrandom, mkdir with
// mode 0700, and a replacement made durable with fsync of file and folder.
#include "files/files.hpp"

#include "platform/platform.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

Error failure(std::string_view operation, const std::filesystem::path& path, int code) {
    return Error{std::string(operation) + " " + platform::displayPath(path) + ": " + std::strerror(code)};
}

Status writeAll(int fd, std::string_view content, const std::filesystem::path& path) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure("write", path, errno);
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Makes a finished rename durable. The rename is already the moment the new
// file takes over, and its contents are on disk, so a folder that cannot be
// synced (some file systems refuse it) does not undo the save.
void syncFolder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

Status secureRandom(std::span<unsigned char> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error{std::string("getrandom: ") + std::strerror(errno)};
        }
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

Status makeOwnerFolder(const std::filesystem::path& folder) {
    std::filesystem::path prefix;
    for (const auto& part : folder) {
        prefix /= part;
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return failure("mkdir", prefix, errno);
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return failure("mkdir", folder, errno);
    if (!S_ISDIR(info.st_mode)) return failure("mkdir", folder, ENOTDIR);
    return {};
}

Status replaceFile(const std::filesystem::path& target, std::string_view content) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 1; fd < 0; ++attempt) {
        Result<std::string> suffix = randomHex(tempSuffixBytes);
        if (!suffix) return suffix.error();
        temp = folder / (std::string(tempFilePrefix) + *suffix);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && (errno != EEXIST || attempt == maxTempAttempts)) return failure("open", temp, errno);
    }

    // From here on the temporary file is removed on every way out but success.
    Status written = writeAll(fd, content, temp);
    if (written && ::fsync(fd) != 0) written = failure("sync", temp, errno);
    int closeError = ::close(fd) == 0 ? 0 : errno;
    if (written && closeError != 0) written = failure("close", temp, closeError);
    if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = failure("rename", temp, errno);
    if (!written) {
        ::unlink(temp.c_str());
        return written;
    }
    syncFolder(folder);
    return {};
}

Result<std::optional<std::string>> readSmallFile(const std::filesystem::path& file, std::size_t limit) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return failure("open", file, errno);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return failure("stat", file, errno);
    if (!S_ISREG(info.st_mode)) return Error{std::string(notARegularFile)};
    const std::string tooLarge = fill(std::string(fileTooLarge), std::to_string(limit));
    if (static_cast<std::uintmax_t>(info.st_size) > limit) return Error{tooLarge};
    std::string text(limit + 1, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure("read", file, errno);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > limit) return Error{tooLarge};  // it grew after the check
    text.resize(filled);
    return std::optional<std::string>(std::move(text));
}
