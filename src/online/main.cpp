// Start-up of the crew's online site: the command line, the `account`
// command, the one ledger database (held by one copy at a time), then
// serving the page files, downloads and the ledger.
#include "online/ledger.hpp"
#include "online/options.hpp"
#include "online/site.hpp"
#include "platform/platform.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* dbInUse = "数据库 %s 已经有一个 vantoor-online 在用，不能再开一个";
constexpr const char* dbNotOpened = "数据库 %s 没有打开：%w";
constexpr const char* noPassword = "请在标准输入里给出密码（一行）";
constexpr const char* passwordPrompt = "密码：";
constexpr const char* accountCreated = "账号 %s 已建好";
constexpr const char* passwordChanged = "账号 %s 的密码已改，之前的登录都已失效";

void printLine(std::FILE* stream, const std::string& line) { platform::writeText(stream, line + "\n"); }

std::string fill2(std::string format, std::string_view first, std::string_view second) {
    return fill(fill(std::move(format), first), second);
}

// Holds an exclusive lock on the database file for the life of the process,
// so that a second copy on the same file refuses to start. The descriptor
// is never closed: closing any descriptor of the file would drop SQLite's
// own locks on it.
Status holdDatabase(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Error{fill2(dbNotOpened, file.string(), std::strerror(errno))};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int failure = errno;
        ::close(fd);
        if (failure == EWOULDBLOCK) return Error{fill(dbInUse, file.string())};
        return Error{fill2(dbNotOpened, file.string(), std::strerror(failure))};
    }
    return {};
}

// One line of standard input; typed at a terminal, it is not shown.
std::optional<std::string> readPassword() {
    termios saved{};
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        platform::writeText(stderr, passwordPrompt);
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string password;
    bool read = static_cast<bool>(std::getline(std::cin, password));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        platform::writeText(stderr, "\n");
    }
    if (!read) return std::nullopt;
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
}

Status account(const OnlineOptions& options) {
    auto password = readPassword();
    if (!password) return Error{noPassword};
    auto ledger = Ledger::open(options.db);
    if (!ledger) return Error{fill2(dbNotOpened, options.db.string(), ledger.error().message)};
    auto created = (*ledger)->setPassword(options.accountName, *password);
    if (!created) return created.error();
    printLine(stdout, fill(*created ? accountCreated : passwordChanged, options.accountName));
    return {};
}

Status serve(const OnlineOptions& options) {
    if (Status held = holdDatabase(options.db); !held) return held;
    auto ledger = Ledger::open(options.db);
    if (!ledger) return Error{fill2(dbNotOpened, options.db.string(), ledger.error().message)};
    return serveSite(options, **ledger);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto parsed = parseOnlineCommandLine(args);
    switch (parsed.outcome) {
        case ParsedOnlineCommandLine::Outcome::help:
            platform::writeText(stderr, onlineUsage());
            return 0;
        case ParsedOnlineCommandLine::Outcome::bad:
            platform::writeText(stderr, parsed.complaint + "\n" + onlineUsage());
            return 2;
        case ParsedOnlineCommandLine::Outcome::run:
            break;
    }
    Status result = parsed.options.command == OnlineOptions::Command::account ? account(parsed.options)
                                                                              : serve(parsed.options);
    if (result) return 0;
    printLine(stderr, result.error().message);
    return 1;
}
