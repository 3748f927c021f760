// Start-up of the crew's online site: the command line, the `account` and
// `copy` commands, the ledger's store (an SQLite file held by one copy at a
// time, or PostgreSQL shared by any number of copies), then
// serving the page files, downloads and the ledger until SIGTERM or SIGINT,
// after which the ledger is closed cleanly (its WAL emptied) and the
// program exits 0 (platform::StopRequests takes those signals, as in the
// local program).
#include "online/store/copy.hpp"
#include "online/store/postgres/pg.hpp"
#include "online/store/store.hpp"
#include "online/options.hpp"
#include "online/site.hpp"
#include "platform/platform.hpp"
#include "platform/stop_requests.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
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
constexpr const char* copied = "已复制到 %s：账号 %d 个，登录 %d 个，记录 %d 条，认得的地址 %d 个";
constexpr const char* cannotListen = "vantoor-online 没有开起来：%w";
constexpr const char* stopping = "vantoor-online 收到停止信号，正在关闭";

void printLine(std::FILE* stream, const std::string& line) { platform::writeText(stream, line + "\n"); }

std::string fill2(std::string format, std::string_view first, std::string_view second) {
    return fill(fill(std::move(format), first), second);
}

// The database as messages show it: a PostgreSQL URI without its password.
std::string shownDb(const std::filesystem::path& db) {
    return isPostgresUri(db.string()) ? pg::describe(db.string()) : db.string();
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

// The terminal's settings while a password is typed unseen, for the signal
// handler that puts them back when the prompt is interrupted.
termios shownTerminal{};
volatile std::sig_atomic_t terminalQuiet = 0;

extern "C" void restoreTerminalAndDie(int signal) {
    if (terminalQuiet) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &shownTerminal);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// One line of standard input; typed at a terminal, it is not shown (and
// shown again however the prompt ends, Ctrl-C included).
std::optional<std::string> readPassword() {
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &shownTerminal) == 0;
    if (terminal) {
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(signal, restoreTerminalAndDie);
        termios quiet = shownTerminal;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        terminalQuiet = 1;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        // Only now: whatever is typed at the prompt is never shown.
        platform::writeText(stderr, passwordPrompt);
    }
    std::string password;
    bool read = static_cast<bool>(std::getline(std::cin, password));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &shownTerminal);
        terminalQuiet = 0;
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(signal, SIG_DFL);
        platform::writeText(stderr, "\n");
    }
    if (!read) return std::nullopt;
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
}

// More workers than the local service: a sync may wait for a commit to
// reach the disk, and others should not queue behind it.
constexpr int siteWorkers = 6;
// Connections one client may hold open: a browser opens six to a host, and
// a crew may share one office address.
constexpr std::size_t siteClientConnections = 32;

ServerSettings siteServerSettings(const OnlineOptions& options) {
    ServerSettings settings{.address = options.listenHost,
                            .port = options.listenPort,
                            .clientConnectionLimit = siteClientConnections,
                            .workerThreads = siteWorkers};
    // Every connection through the proxy comes from the proxy: each request
    // then counts against the client it forwards for, never the proxy.
    settings.loopbackUncapped = options.behindProxy;
    if (!options.proxy.empty()) settings.uncappedPeers.push_back(options.proxy);
    return settings;
}

Status account(const OnlineOptions& options) {
    auto password = readPassword();
    if (!password) return Error{noPassword};
    auto ledger = openLedgerStore(options.db.string());
    if (!ledger) return Error{fill2(dbNotOpened, shownDb(options.db), ledger.error().message)};
    auto created = (*ledger)->setPassword(options.accountName, *password);
    if (!created) return created.error();
    printLine(stdout, fill(*created ? accountCreated : passwordChanged, options.accountName));
    return {};
}

Status copy(const OnlineOptions& options) {
    auto counts = copyLedger(options.db, options.copyTo);
    if (!counts) return counts.error();
    std::string line = fill(copied, pg::describe(options.copyTo));
    for (std::int64_t n : {counts->accounts, counts->tokens, counts->rows, counts->known}) line = fill(line, std::to_string(n));
    printLine(stdout, line);
    return {};
}

Status serve(const OnlineOptions& options) {
    // A stop request (SIGTERM, Ctrl-C) finishes the answers in flight and
    // then ends serving; the logins still waiting for their password check
    // are answered 503 at once rather than checked, so that they do not
    // hold the stop. Asked before serving starts, it ends the program there.
    // Set up before any thread starts.
    std::mutex stopMutex;
    std::function<void()> stopServing;
    bool stopAsked = false;
    platform::StopRequests stopRequests([&] {
        std::lock_guard hold(stopMutex);
        printLine(stderr, stopping);
        stopAsked = true;
        if (stopServing) stopServing();
    });
    // PostgreSQL is shared by every copy of the site; an SQLite file is held by one.
    if (!isPostgresUri(options.db.string()))
        if (Status held = holdDatabase(options.db); !held) return held;
    const LimiterRules limiterRules;
    auto ledger = openLedgerStore(options.db.string(), PasswordCost::interactive(), limiterRules);
    if (!ledger) return Error{fill2(dbNotOpened, shownDb(options.db), ledger.error().message)};

    // A stranger's share of the desk is what the limiter lets one address
    // have in flight: a crew logging in at once behind one office address
    // is checked, not turned away.
    LoginDesk desk({.perClient = static_cast<std::size_t>(limiterRules.inFlightPerAddress)});
    Downloads downloads(options.downloads, Downloads::findBuiltPackage(), options.origin);
    Site site(LedgerContext{**ledger, options.behindProxy, options.proxy, &desk}, downloads, options.origin);
    // After what its workers use: it joins them when it goes.
    HttpServer server(siteServerSettings(options));
    if (Status bound = server.bind(); !bound) return Error{fill(cannotListen, bound.error().message)};
    const std::string& host = options.listenHost;
    std::string shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
    platform::writeText(stdout, "vantoor-online  http://" + shown + ":" + std::to_string(server.port()) +
                                    "/  数据库：" + (*ledger)->shownWhere() +
                                    (options.origin.empty() ? "" : "  对外地址：" + options.origin) + "\n");
    {
        std::lock_guard hold(stopMutex);
        if (stopAsked) return {};
        stopServing = [&] {
            server.finish();
            desk.close();
        };
    }
    Status served = server.serve(site);
    bool asked = false;
    {
        std::lock_guard hold(stopMutex);
        stopServing = nullptr;
        asked = stopAsked;
    }
    // The logins still queued are dropped; the one being checked ends first.
    // The server's workers and the desk's thread are joined before the
    // ledger closes and empties its WAL.
    desk.close();
    // Asked to stop: the end that was asked for.
    if (asked) return {};
    return served;
}

}  // namespace

int main(int argc, char** argv) {
    // Whatever the database's neighbours, nothing this program makes is
    // for other local users (the database sets its own modes as well).
    ::umask(077);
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
    const OnlineOptions& o = parsed.options;
    Status result = o.command == OnlineOptions::Command::account ? account(o)
                    : o.command == OnlineOptions::Command::copy  ? copy(o)
                                                                 : serve(o);
    if (result) return 0;
    printLine(stderr, result.error().message);
    return 1;
}
