// What the stores in the data folder (the label book, the switch list) need
// from the operating system: secure random bytes, an owner-only data
// folder and a crash-safe replacement of a file. Each platform has its own
// implementation (files_posix.cpp, files_windows.cpp). Safe to call from
// any thread; each store serialises its own saves.
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Temporary files of a save sit beside the file they replace under this
// prefix, the same for every store, so that one sweep of a folder clears
// what any of them left.
inline constexpr std::string_view tempFilePrefix = ".labels-";
// Random bytes in a temporary file's name, and how many names to try when
// one is taken.
inline constexpr std::size_t tempSuffixBytes = 8;
inline constexpr int maxTempAttempts = 100;

// Why readSmallFile refuses a file, besides the system's own errors.
inline constexpr std::string_view notARegularFile = "不是普通文件";
inline constexpr std::string_view fileTooLarge = "超过 %s 字节";

// Fills `out` from the operating system's cryptographically secure source.
Status secureRandom(std::span<unsigned char> out);

// `count` secure random bytes as lower-case hex, two digits per byte.
Result<std::string> randomHex(std::size_t count);

// Creates the folder and every missing parent, readable by the owner only.
// An existing folder is fine.
Status makeOwnerFolder(const std::filesystem::path& folder);

// Removes temporary files of saves that never finished (the process was
// ended mid-save). Only this program writes them, and only one copy runs,
// so at start-up none can belong to a save under way. Failures are ignored.
void removeLeftoverTempFiles(const std::filesystem::path& folder);

// The whole file; nothing when it does not exist.
Result<std::optional<std::string>> readWholeFile(const std::filesystem::path& file);

// A small file read whole: nothing when it does not exist; an error whose
// text says why (in the words shown to the user) when it is not a regular
// file (a folder, FIFO, device; a link is followed to what it names) or
// holds more than `limit` bytes. It is opened without waiting and never
// read past `limit` + 1 bytes, whatever its size claimed.
Result<std::optional<std::string>> readSmallFile(const std::filesystem::path& file, std::size_t limit);

// Replaces `target` with `content` in one step that survives a crash at any
// moment: a temporary file created exclusively beside it, written, flushed
// to stable storage and closed, then renamed over `target`, the rename made
// durable too. On failure the temporary file is gone and `target` untouched.
Status replaceFile(const std::filesystem::path& target, std::string_view content);
