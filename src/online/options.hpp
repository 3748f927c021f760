// The online site's command line: serving options, or the `account` or `copy` command.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct OnlineOptions {
    enum class Command { serve, account, copy } command = Command::serve;
    std::string accountName;                        // account: the account to create or change
    std::string listenHost = "127.0.0.1";           // from -listen ADDR:PORT
    unsigned short listenPort = 8080;
    std::filesystem::path db = "vantoor-online.db";  // or a postgresql:// URI
    std::string copyTo;                             // copy: the PostgreSQL URI (-to)
    std::filesystem::path downloads;                // empty: none
    bool behindProxy = false;
    std::string proxy;                              // -proxy ADDR: the proxy when not on loopback
    std::string origin;                             // -origin URL, checked; empty: not given
};

struct ParsedOnlineCommandLine {
    enum class Outcome { run, help, bad } outcome = Outcome::run;
    OnlineOptions options;
    std::string complaint;
};

ParsedOnlineCommandLine parseOnlineCommandLine(const std::vector<std::string>& args);
std::string onlineUsage();
