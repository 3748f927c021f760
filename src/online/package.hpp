// A zip package with one small file put in beside a given entry, for the
// Windows package the online site hands out with its settings file. Works
// on the bytes in memory; the entries already there are copied unchanged.
#pragma once

#include "common/result.hpp"

#include <string>
#include <string_view>

// `zip` with the entry `fileName` holding `content` (stored, names in UTF-8
// with the language-encoding flag) in the folder of the entry whose file
// name is `besideName`, and with its date. Names are compared as Windows
// extracts them (a backslash as "/", "./" parts dropped, trailing dots and spaces
// dropped, letter case aside): an entry already there under the new name is
// replaced, not doubled. Refuses what it does not read back exactly: split
// or ZIP64 archives, a directory record or local header out of place or
// disagreeing with the other, entries that land on the same file or outside
// the folder, no `besideName`.
Result<std::string> zipWithFile(std::string_view zip, std::string_view besideName, std::string_view fileName,
                                std::string_view content);
