// The crew's cloud ledger origin as a run-time setting: the one form it
// may take (an HTTPS origin, nothing more), and the small settings file
// beside the program that carries it, written by the online site into the
// package it hands out and read by the local program at start-up.
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The settings file's name, beside the program.
inline constexpr std::string_view settingsFileName = "vantoor.ini";
// Its one key.
inline constexpr std::string_view ledgerOriginKey = "ledger-origin";

// "https://HOST" or "https://HOST:PORT": HOST a DNS name (letters, digits,
// hyphens, dots; its last label not a number, decimal or hex, which a
// browser would read as an address) or a plain IPv4 address (four decimal
// numbers, not 0.0.0.0); no IPv6 literal, which a browser's
// Content-Security-Policy cannot name. PORT 1 to 65535. Returns the origin
// with the host in lower case, or an error that says what form is wanted
// (`where` names the option or file line).
Result<std::string> httpsOrigin(std::string_view text, std::string_view where);

// The settings file's text for an origin already checked: a comment that
// says what it is for, and the one line; CRLF, so Notepad shows it as lines.
std::string settingsFileText(std::string_view origin);

// The settings file is a few lines: one larger is refused unread.
inline constexpr std::size_t maxSettingsBytes = 64 * 1024;

// The ledger origin of a settings file's text (UTF-8, with or without one
// BOM; LF, CRLF or lone CR line ends; "#" starts a comment line; "key =
// value" lines, the one key being ledger-origin, letter case aside).
// Nothing when the file does not set it; an error naming the line when a
// line cannot be read, its key is not that one, or the value is not an
// HTTPS origin. `shown` names the file in the message.
Result<std::optional<std::string>> ledgerOriginOfSettings(std::string_view text, std::string_view shown);
