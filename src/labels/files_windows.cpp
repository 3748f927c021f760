// The label store's file access on Windows: BCryptGenRandom, folders under
// the user's own profile, and a replacing move that writes through.
#include "files.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <system_error>

namespace {

Error failure(std::string_view operation, const std::filesystem::path& path, DWORD code) {
    return Error{std::string(operation) + " " + pathText(path) + ": " +
                 std::system_category().message(static_cast<int>(code))};
}

Status writeAll(HANDLE file, std::string_view content, const std::filesystem::path& path) {
    constexpr std::size_t chunk = 1 << 20;
    while (!content.empty()) {
        DWORD wanted = static_cast<DWORD>(std::min(content.size(), chunk));
        DWORD written = 0;
        if (!::WriteFile(file, content.data(), wanted, &written, nullptr))
            return failure("write", path, ::GetLastError());
        content.remove_prefix(written);
    }
    return {};
}

}  // namespace

Status secureRandom(std::span<unsigned char> out) {
    NTSTATUS status = ::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status))
        return Error{"BCryptGenRandom: " + std::to_string(static_cast<long>(status))};
    return {};
}

// The data folder lives in the user's profile, whose access list already
// admits only that user; new folders inherit it.
Status makeOwnerFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return Error{"mkdir " + pathText(folder) + ": " + ec.message()};
    if (!std::filesystem::is_directory(folder, ec)) return failure("mkdir", folder, ERROR_DIRECTORY);
    return {};
}

Status replaceFile(const std::filesystem::path& target, std::string_view content) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    std::filesystem::path temp;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 1; file == INVALID_HANDLE_VALUE; ++attempt) {
        Result<std::string> suffix = randomHex(tempSuffixBytes);
        if (!suffix) return suffix.error();
        temp = folder / (std::string(tempFilePrefix) + *suffix);
        // CREATE_NEW never opens a file that already exists.
        file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            DWORD code = ::GetLastError();
            if (code != ERROR_FILE_EXISTS || attempt == maxTempAttempts) return failure("open", temp, code);
        }
    }

    // From here on the temporary file is removed on every way out but success.
    Status written = writeAll(file, content, temp);
    if (written && !::FlushFileBuffers(file)) written = failure("sync", temp, ::GetLastError());
    DWORD closeError = ::CloseHandle(file) ? 0 : ::GetLastError();
    if (written && closeError != 0) written = failure("close", temp, closeError);
    constexpr DWORD replaceDurably = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (written && !::MoveFileExW(temp.c_str(), target.c_str(), replaceDurably))
        written = failure("rename", temp, ::GetLastError());
    if (!written) ::DeleteFileW(temp.c_str());
    return written;
}
