// The page files, compiled into the program from ui/ by the build, and the
// same files with the crew's ledger origin and the local program's origin
// written into common.js, which a server builds once at start-up and serves
// for its whole life.
#pragma once

#include "http/answers.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

// The files as the build embedded them: common.js still holds the placeholder.
const std::vector<PageFile>& pageFiles();

// What common.js holds where the ledger origin goes, once.
inline constexpr std::string_view ledgerOriginPlaceholder = "@VANTOOR_LEDGER_ORIGIN@";
// And where the local program's origin goes (common/identity.hpp), once.
inline constexpr std::string_view localOriginPlaceholder = "@VANTOOR_LOCAL_ORIGIN@";

class PageWithLedger {
public:
    // `origin` is an origin already checked (common/ledger_origin.hpp): it
    // holds nothing a JavaScript string would have to escape.
    explicit PageWithLedger(std::string_view origin);
    PageWithLedger(const PageWithLedger&) = delete;
    PageWithLedger& operator=(const PageWithLedger&) = delete;

    std::span<const PageFile> files() const { return files_; }

private:
    std::string common_;  // common.js with the origin; files_ points into it
    std::vector<PageFile> files_;
};
