// The data folder's file access on Windows: BCryptGenRandom, a data folder
// and files only their user may open, and a replacing move that writes
// through.
#include "files/files.hpp"

#include "platform/platform.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <boost/system/error_code.hpp>

#include <algorithm>
#include <vector>

namespace {

// The system's text for the code. Boost's is UTF-8 (BOOST_SYSTEM_USE_UTF8);
// the C++ library's would be in the ANSI code page, garbled on a Chinese
// Windows once it reaches the console.
Error failure(std::string_view operation, const std::filesystem::path& path, DWORD code) {
    return Error{std::string(operation) + " " + platform::displayPath(path) + ": " +
                 boost::system::system_category().message(static_cast<int>(code))};
}

// Full control for the user who runs the program and for nobody else, the
// counterpart of mode 0700: the access list is protected from what the
// parent folder passes down, and what is created inside inherits it.
class OwnerOnly {
public:
    OwnerOnly() = default;
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;

    // Returns the failing call's error code, or 0.
    DWORD build() {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return ::GetLastError();
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user_.resize(size);
        BOOL read = ::GetTokenInformation(token, TokenUser, user_.data(), size, &size);
        DWORD code = read ? 0 : ::GetLastError();
        ::CloseHandle(token);
        if (!read) return code;

        PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
        DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid);
        acl_.resize(aclSize);
        PACL acl = reinterpret_cast<PACL>(acl_.data());
        constexpr DWORD inherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
        if (!::InitializeAcl(acl, aclSize, ACL_REVISION) ||
            !::AddAccessAllowedAceEx(acl, ACL_REVISION, inherited, FILE_ALL_ACCESS, sid) ||
            !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
            return ::GetLastError();
        attributes_ = {sizeof attributes_, &descriptor_, FALSE};
        return 0;
    }

    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

private:
    std::vector<unsigned char> user_;  // TOKEN_USER and the SID it points to
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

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

// Like the POSIX mkdir with mode 0700: every folder this creates, missing
// parents included, is the user's alone; one that exists is left as it is.
Status makeOwnerFolder(const std::filesystem::path& folder) {
    OwnerOnly owner;
    if (DWORD code = owner.build(); code != 0) return failure("mkdir", folder, code);
    std::filesystem::path prefix = folder.root_path();
    for (const auto& part : folder.relative_path()) {
        prefix /= part;
        if (::CreateDirectoryW(prefix.c_str(), owner.attributes())) continue;
        DWORD code = ::GetLastError();
        if (code != ERROR_ALREADY_EXISTS) return failure("mkdir", prefix, code);
    }
    DWORD attributes = ::GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return failure("mkdir", folder, ::GetLastError());
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return failure("mkdir", folder, ERROR_DIRECTORY);
    return {};
}

Status replaceFile(const std::filesystem::path& target, std::string_view content) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    // The user's alone whatever the folder passes down, as POSIX makes it
    // 0600; the rename keeps that for labels.json.
    OwnerOnly owner;
    if (DWORD code = owner.build(); code != 0) return failure("open", target, code);
    std::filesystem::path temp;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 1; file == INVALID_HANDLE_VALUE; ++attempt) {
        Result<std::string> suffix = randomHex(tempSuffixBytes);
        if (!suffix) return suffix.error();
        temp = folder / (std::string(tempFilePrefix) + *suffix);
        // CREATE_NEW never opens a file that already exists.
        file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, owner.attributes(), CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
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

Result<std::optional<std::string>> readSmallFile(const std::filesystem::path& file, std::size_t limit) {
    DWORD attributes = ::GetFileAttributesW(file.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::optional<std::string>{};
        return failure("open", file, code);
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Error{std::string(notARegularFile)};
    HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return failure("open", file, ::GetLastError());
    struct Closer {
        HANDLE handle;
        ~Closer() { ::CloseHandle(handle); }
    } closer{handle};
    // A device or pipe under the name is no settings file.
    if (::GetFileType(handle) != FILE_TYPE_DISK) return Error{std::string(notARegularFile)};
    const std::string tooLarge = fill(std::string(fileTooLarge), std::to_string(limit));
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle, &size)) return failure("stat", file, ::GetLastError());
    if (static_cast<unsigned long long>(size.QuadPart) > limit) return Error{tooLarge};
    std::string text(limit + 1, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        DWORD got = 0;
        if (!::ReadFile(handle, text.data() + filled, static_cast<DWORD>(text.size() - filled), &got, nullptr))
            return failure("read", file, ::GetLastError());
        if (got == 0) break;
        filled += got;
    }
    if (filled > limit) return Error{tooLarge};  // it grew after the check
    text.resize(filled);
    return std::optional<std::string>(std::move(text));
}
