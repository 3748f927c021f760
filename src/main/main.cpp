// Start-up of the service: command line, data folder, the one listener,
// label store, switch lookup and engine, their routes, the console lines, the browser, then serving.
#include "common/identity.hpp"
#include "http/server.hpp"
#include "labels/store.hpp"
#include "main/cli.hpp"
#include "main/handover.hpp"
#include "main/lookups.hpp"
#include "main/routes.hpp"
#include "main/web.hpp"
#include "monitor/monitor.hpp"
#include "platform/platform.hpp"
#include "platform/stop_requests.hpp"
#include "probe/native.hpp"
#include "switches/port_lookup.hpp"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr const char* dataFolderName = "TolvaneField";
constexpr const char* portTaken = "找线工具用的 %d 号被其他程序占了：%w";
constexpr const char* pressEnter = "按回车退出";
constexpr const char* syncsWith = "网页同步的网上记录： %s（%s）";

void printLine(const std::string& line) {
    platform::writeText(stdout, line + "\n");  // flushed: a console that is a pipe sees it at once
}

// Returns an error that ends the process, or success after a hand-over.
Status run(const Options& options, const LedgerSetting& ledger) {
    std::filesystem::path dataDir;
    if (options.dataDir.empty()) {
        auto config = platform::userConfigDir();
        if (!config) return config.error();
        dataDir = *config / dataFolderName;
    } else {
        dataDir = std::filesystem::absolute(platform::pathFromUtf8(options.dataDir));
    }

    // A stop request (SIGTERM, Ctrl-C) finishes the answers in flight, a
    // label save among them, and then ends serving; before serving starts
    // it ends the program there. Set up before any thread starts.
    std::mutex servingMutex;
    HttpServer* serving = nullptr;
    bool stopAsked = false;
    platform::StopRequests stopRequests([&] {
        std::lock_guard hold(servingMutex);
        stopAsked = true;
        if (serving) serving->finish();
    });

    const std::string page(identity::pageAddress);
    HttpServer server({.address = std::string(identity::listenHost), .port = identity::listenPort});
    if (Status bound = server.bind(); !bound) {
        if (runningCopyAnswers(identity::listenPort)) {
            if (!options.noBrowser) platform::openBrowser(page);
            return {};
        }
        return Error{fill(fill(portTaken, std::to_string(identity::listenPort)), bound.error().message)};
    }

    auto opened = openLabelStore(dataDir);
    if (!opened) {
        server.close();
        return opened.error();
    }
    LabelStore& store = **opened;
    switches::PortLookup lookup(dataDir);  // before the monitor, whose passes may start lookups to the end
    Monitor monitor(nativeProber());
    LookupTriggers lookupTriggers(monitor, lookup);

    printLine("摄像机Vantoor  " + page);
    printLine("找线时请让这个窗口开着。网线记录存在： " + platform::displayPath(store.path()));
    printLine(fill(fill(syncsWith, ledger.origin), ledger.source));
    if (!lookup.loadProblem()) printLine(lookup.loadProblem().error().message);
    if (!options.noBrowser) platform::openBrowser(page);

    Web web(apiHandlers(monitor, store, lookup), std::string(identity::listenAddress), ledger.origin);
    {
        std::lock_guard hold(servingMutex);
        if (stopAsked) return {};
        serving = &server;
    }
    Status served = server.serve(web);
    std::lock_guard hold(servingMutex);
    serving = nullptr;
    return stopAsked ? Status{} : served;
}

// Shows why the program ends and keeps a double-clicked console window open
// until Enter (or the end of the input).
int complainAndWait(const Error& error, int exitCode) {
    platform::writeText(stderr, error.message + "\n");
    printLine(pressEnter);
    std::string line;
    std::getline(std::cin, line);
    return exitCode;
}

int start(const std::vector<std::string>& args) {
    platform::prepareConsole();
    std::string program =
        args.empty() ? "vantoor" : platform::displayPath(platform::pathFromUtf8(args[0]).filename());
    auto parsed = parseCommandLine(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
    switch (parsed.outcome) {
        case ParsedCommandLine::Outcome::help:
            platform::writeText(stderr, usage(program));
            return 0;
        case ParsedCommandLine::Outcome::bad:
            platform::writeText(stderr, parsed.complaint + "\n" + usage(program));
            return 2;
        case ParsedCommandLine::Outcome::run:
            break;
    }

    auto ledger = ledgerSetting(parsed.options, platform::programFolder());
    // A bad settings file must be seen even when the program was double-clicked.
    if (!ledger) return complainAndWait(ledger.error(), 2);
    Status result = run(parsed.options, *ledger);
    if (result) return 0;
    return complainAndWait(result.error(), 1);
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(platform::displayPath(std::filesystem::path(argv[i])));
    return start(args);
}
#else
int main(int argc, char** argv) { return start(std::vector<std::string>(argv, argv + argc)); }
#endif
