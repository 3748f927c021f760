// A zip package with one small file put in beside a given entry, for the
// Windows package the online site hands out with its settings file. Works
// on the bytes in memory; the entries already there are copied unchanged.
#pragma once

#include "common/result.hpp"

#include <string>
#include <string_view>

// `zip` with the entry `fileName` holding `content` (stored, names in UTF-8
// with the language-encoding flag) in the folder of the entry whose file
// name is `besideName`, and with its date. An entry already there under
// that name (letter case aside, as Windows compares) is replaced, not
// doubled. Refuses what it does not read back exactly: split or ZIP64
// archives, inconsistent headers, no `besideName`.
Result<std::string> zipWithFile(std::string_view zip, std::string_view besideName, std::string_view fileName,
                                std::string_view content);
