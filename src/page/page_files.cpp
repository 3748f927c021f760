/*
 * Copies the embedded page files and, in common.js only, replaces the first occurrence of each
 * placeholder with the given ledger origin and the local origin, keeping the edited text in
 * common_.
 */
#include "page/page_files.hpp"

#include "common/identity.hpp"

PageWithLedger::PageWithLedger(std::string_view origin) : files_(pageFiles()) {
    for (PageFile& file : files_) {
        if (file.name != "common.js") continue;
        common_ = file.bytes;
        if (auto at = common_.find(ledgerOriginPlaceholder); at != std::string::npos)
            common_.replace(at, ledgerOriginPlaceholder.size(), origin);
        if (auto at = common_.find(localOriginPlaceholder); at != std::string::npos)
            common_.replace(at, localOriginPlaceholder.size(), identity::localOrigin);
        file.bytes = common_;
    }
}
