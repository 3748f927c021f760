// The online site's command line: serving options and the account command.
#include "online/options.hpp"

#include <gtest/gtest.h>

namespace {

using Outcome = ParsedOnlineCommandLine::Outcome;
using Command = OnlineOptions::Command;

TEST(OnlineCommandLine, Forms) {
    struct Case {
        std::vector<std::string> args;
        Outcome outcome;
        Command command;
        std::string name, host;
        unsigned short port;
        std::string db, downloads;
        bool behindProxy;
        std::string proxy;
    } cases[] = {
        {{}, Outcome::run, Command::serve, "", "127.0.0.1", 8080, "vantoor-online.db", "", false},
        {{"-listen", "0.0.0.0:9000", "--db=x.db", "-downloads", "d", "-behind-proxy"}, Outcome::run,
         Command::serve, "", "0.0.0.0", 9000, "x.db", "d", true},
        {{"-proxy", "10.0.0.2"}, Outcome::run, Command::serve, "", "127.0.0.1", 8080, "vantoor-online.db", "", true,
         "10.0.0.2"},
        {{"-proxy", "proxy.example"}, Outcome::bad},
        {{"-listen=[::1]:443"}, Outcome::run, Command::serve, "", "::1", 443, "vantoor-online.db", "", false},
        {{"account", "工友队"}, Outcome::run, Command::account, "工友队", "127.0.0.1", 8080, "vantoor-online.db", "", false},
        {{"account", "crew", "-db", "y.db"}, Outcome::run, Command::account, "crew", "127.0.0.1", 8080, "y.db", "", false},
        {{"account", "crew", "-db", "postgresql://u@h/l"}, Outcome::run, Command::account, "crew", "127.0.0.1", 8080,
         "postgresql://u@h/l", "", false},
        {{"-db", "postgres://u@h1,h2/l?target_session_attrs=read-write"}, Outcome::run, Command::serve, "",
         "127.0.0.1", 8080, "postgres://u@h1,h2/l?target_session_attrs=read-write", "", false},
        {{"copy", "-db", "x.db", "-to", "postgresql://u@h/l"}, Outcome::run, Command::copy, "", "127.0.0.1", 8080,
         "x.db", "", false},
        {{"copy", "-db", "x.db"}, Outcome::bad},                                   // nowhere to copy to
        {{"copy", "-db", "x.db", "-to", "y.db"}, Outcome::bad},                    // only into PostgreSQL
        {{"copy", "-db", "postgresql://u@h/a", "-to", "postgresql://u@h/b"}, Outcome::bad},
        {{"copy", "-db", "x.db", "-to", "postgresql://u@h/l", "-listen", "1.2.3.4:5"}, Outcome::bad},
        {{"-listen", "nonsense"}, Outcome::bad},
        {{"-listen", "127.0.0.1:0"}, Outcome::bad},
        {{"-listen", "127.0.0.1:70000"}, Outcome::bad},
        {{"-listen", ":8080"}, Outcome::bad},
        {{"account"}, Outcome::bad},
        {{"account", "-db", "y.db"}, Outcome::bad},
        {{"account", "crew", "-listen", "1.2.3.4:5"}, Outcome::bad},  // serving options only when serving
        {{"account", "crew", "password"}, Outcome::bad},            // never a password on the command line
        {{"serve"}, Outcome::bad},
        {{"-bogus"}, Outcome::bad},
        {{"-help"}, Outcome::help},
    };
    for (const auto& c : cases) {
        auto parsed = parseOnlineCommandLine(c.args);
        std::string shown = c.args.empty() ? "(none)" : c.args[0] + " ...";
        EXPECT_EQ(parsed.outcome, c.outcome) << shown;
        if (c.outcome != Outcome::run) continue;
        EXPECT_EQ(parsed.options.command, c.command) << shown;
        EXPECT_EQ(parsed.options.accountName, c.name) << shown;
        EXPECT_EQ(parsed.options.listenHost, c.host) << shown;
        EXPECT_EQ(parsed.options.listenPort, c.port) << shown;
        EXPECT_EQ(parsed.options.db, c.db) << shown;
        EXPECT_EQ(parsed.options.downloads, c.downloads) << shown;
        EXPECT_EQ(parsed.options.behindProxy, c.behindProxy) << shown;
        EXPECT_EQ(parsed.options.proxy, c.proxy) << shown;
    }
}

}  // namespace
