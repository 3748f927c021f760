// What differs between Windows, Linux and macOS at start-up: where the
// per-user configuration lives, how the browser is opened, the console.
#pragma once

#include "common/result.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The user's per-user configuration folder (Windows: APPDATA; Linux:
// $XDG_CONFIG_HOME or ~/.config; macOS: ~/Library/Application Support).
Result<std::filesystem::path> userConfigDir();

// Starts the default browser on the address; never waits, ignores failure.
void openBrowser(const std::string& url);

// Makes the console show UTF-8 text (a no-op where it already does).
void prepareConsole();

// Writes UTF-8 text to stdout or stderr and flushes it at once, so that a
// console shows it as text and a pipe sees it while the service runs.
void writeText(std::FILE* stream, std::string_view text);

// The folder of the running program's own file (Linux: /proc/self/exe;
// Windows: the module's file name); empty when it cannot be told.
std::filesystem::path programFolder();

// A path as UTF-8 text for the console.
std::string displayPath(const std::filesystem::path& path);

// A path from UTF-8 text.
std::filesystem::path pathFromUtf8(const std::string& text);

}  // namespace platform
