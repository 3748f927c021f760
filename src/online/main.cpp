// Start-up of the crew's online site: the command line, the `account` and
// `copy` commands, the ledger's store (an SQLite file held by one copy at a
// time, or PostgreSQL shared by any number of copies), then
// serving the page files, downloads and the ledger until SIGTERM or SIGINT,
// after which the ledger is closed cleanly (its WAL emptied) and the
// program exits 0. A thread of its own waits for those signals, which every
// other thread has blocked.
#include "online/store/copy.hpp"
#include "online/store/postgres/pg.hpp"
#include "online/store/store.hpp"
#include "online/options.hpp"
#include "online/site.hpp"
#include "platform/platform.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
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

ServerSettings siteServerSettings(const OnlineOptions& options) {
    return ServerSettings{.address = options.listenHost, .port = options.listenPort, .workerThreads = siteWorkers};
}

// The signals that end serving.
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Waits for SIGTERM or SIGINT (blocked in every thread) and then stops the
// server; ends by itself when serving ended for another reason.
void stopOnSignal(std::stop_token stop, HttpServer& server, std::atomic<bool>& signalled) {
    const sigset_t set = stopSignals();
    const timespec turn{.tv_sec = 0, .tv_nsec = 200'000'000};
    while (!stop.stop_requested()) {
        if (::sigtimedwait(&set, nullptr, &turn) > 0) {
            printLine(stderr, stopping);
            signalled = true;
            server.finish();
            return;
        }
    }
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
    // Blocked before any thread starts, so that every thread inherits it
    // and only the waiting thread below takes these signals.
    const sigset_t signals = stopSignals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const bool shared = isPostgresUri(options.db.string());
    if (!shared)
        if (Status held = holdDatabase(options.db); !held) return held;
    auto ledger = openLedgerStore(options.db.string());
    if (!ledger) return Error{fill2(dbNotOpened, shownDb(options.db), ledger.error().message)};

    Downloads downloads(options.downloads, Downloads::findBuiltPackage(), options.origin);
    Site site(LedgerContext{**ledger, options.behindProxy, options.proxy}, downloads, options.origin);
    // After what its workers use: it joins them when it goes.
    HttpServer server(siteServerSettings(options));
    if (Status bound = server.bind(); !bound) return Error{fill(cannotListen, bound.error().message)};
    const std::string& host = options.listenHost;
    std::string shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
    platform::writeText(stdout, "vantoor-online  http://" + shown + ":" + std::to_string(server.port()) +
                                    "/  数据库：" + (*ledger)->shownWhere() +
                                    (options.origin.empty() ? "" : "  对外地址：" + options.origin) + "\n");
    std::atomic<bool> signalled = false;
    std::jthread waiter(stopOnSignal, std::ref(server), std::ref(signalled));
    Status served = server.serve(site);
    waiter.request_stop();
    waiter.join();
    // Asked to stop: the end that was asked for. The server is gone (its
    // workers joined) before the ledger closes and empties its WAL.
    if (signalled) return {};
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
