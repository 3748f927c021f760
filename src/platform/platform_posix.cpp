// Linux and macOS start-up details.
#include "platform.hpp"

#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

// Supplies the POSIX side of the platform functions: where the program and the user's
// configuration live, opening a URL in a browser, and console output, which passes bytes through
// unchanged. `environ` is handed to the spawned opener so it gets this process's environment.
extern char** environ;

namespace platform {

std::filesystem::path programFolder() {
    std::error_code ec;
    // When the link cannot be read, the error code yields an empty path instead of an exception.
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self.parent_path();
}

Result<std::filesystem::path> userConfigDir() {
#ifdef __APPLE__
    const char* home = std::getenv("HOME");
    if (!home || !*home) return Error{"$HOME is not defined"};
    return std::filesystem::path(home) / "Library" / "Application Support";
#else
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg) {
        std::filesystem::path dir(xdg);
        // A relative value is an error here, not a reason to fall back to $HOME.
        if (!dir.is_absolute()) return Error{"path in $XDG_CONFIG_HOME is relative"};
        return dir;
    }
    const char* home = std::getenv("HOME");
    if (!home || !*home) return Error{"neither $XDG_CONFIG_HOME nor $HOME are defined"};
    return std::filesystem::path(home) / ".config";
#endif
}

void openBrowser(const std::string& url) {
#ifdef __APPLE__
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    std::string program = opener;
    std::string address = url;
    // posix_spawnp takes non-const char pointers, hence the writable copies above.
    char* argv[] = {program.data(), address.data(), nullptr};
    // The browser takes no signal mask of ours (the stop signals are blocked here).
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) return;
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid;
    // The opener is looked up on PATH; any failure returns without telling the caller.
    int spawned = posix_spawnp(&pid, opener, nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return;
    // Reap the opener whenever it ends, without holding anything up.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

void prepareConsole() {}

void writeText(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    // Flushed at once, so the text shows even while later output is still buffered.
    std::fflush(stream);
}

std::string displayPath(const std::filesystem::path& path) { return path.string(); }

std::filesystem::path pathFromUtf8(const std::string& text) { return std::filesystem::path(text); }

}  // namespace platform
