/*
 * Builds an account's shared sync answer, checks incoming changes against the local store's row
 * rules, and merges a batch of changes by revision. mergeChanges copies the current rows and
 * applies only the changes whose base equals the row's current rev. Each applied change gets the
 * next counter value as its rev. The whole batch is then refused if the result has too many rows,
 * or too large a book for the local store.
 */
#include "online/store/changes.hpp"

#include "json/json.hpp"

namespace {

constexpr std::string_view tooManyRowsMessage = "网上的记录会超过 4096 条，这次的修改没有存";
constexpr std::string_view bookTooLargeMessage = "网上的记录会超过 2 MB，这次的修改没有存。请把位置写短一些";
// How much of a bad address a message repeats.
constexpr std::size_t quotedAddressBytes = 40;

// The book the page would post to its local store after adopting these rows.
std::size_t localBookBytes(const Rows& rows) {
    // The size is measured for a book with a 24-character version and these rows, plus one byte
    // beyond the JSON text.
    Book book{.version = std::string(2 * 12, '0'), .rows = rows};
    return bookJson(book).size() + 1;
}

}  // namespace

AccountState accountState(Rows rows, std::int64_t revision) {
    json::Writer w;
    w.beginObject().key("rows");
    writeJson(w, rows);
    w.endObject();
    auto answer = std::make_shared<std::string>(w.text());
    *answer += '\n';
    return AccountState{std::make_shared<const Rows>(std::move(rows)), std::move(answer), revision};
}

Status checkChanges(const std::vector<Change>& changes) {
    for (const Change& c : changes) {
        // Each change is checked as a one-row book, so checkRows applies the stored-row rules. The
        // rev, dirty and at fields are blanks that the merge sets later.
        Rows one{{c.ip, Tag{.sw = c.sw, .port = c.port, .note = c.note, .rev = {}, .dirty = false, .at = 0}}};
        if (Status s = checkRows(one); !s) {
            // The quoted address is cut to 40 bytes and passed through validUtf8, so a cut inside
            // a character cannot make the message invalid UTF-8.
            std::string shown = json::validUtf8(c.ip.substr(0, quotedAddressBytes));
            return Error{shown + "：" + s.error().message};
        }
    }
    return {};
}

Merged mergeChanges(const Rows& current, std::int64_t revision, const std::vector<Change>& changes,
                    std::int64_t now) {
    Merged out{.rows = current, .revision = revision, .changed = {}, .refused = {}};
    for (const Change& c : changes) {
        auto it = out.rows.find(c.ip);
        // An absent row has an empty revision, so a change that creates an address must carry an
        // empty base.
        const std::string& rev = it == out.rows.end() ? std::string() : it->second.rev;
        if (c.base != rev) continue;  // stale: the answer shows the ledger's row
        // Example: at revision 41, two applicable changes get revs "42" and "43" and leave
        // out.revision at 43. A later change in the same batch to one of those addresses, still on
        // its old base, is then stale.
        ++out.revision;
        out.rows.insert_or_assign(c.ip, Tag{.sw = c.sw,
                                            .port = c.port,
                                            .note = c.note,
                                            .rev = std::to_string(out.revision),
                                            .dirty = false,
                                            .at = now});
        out.changed.insert(c.ip);
    }
    // A batch with nothing applied is never refused, even if the current rows already exceed a
    // limit.
    if (out.changed.empty()) return out;
    // A refused batch still returns with rows, revision and changed filled in, so callers must
    // check `refused` before using them.
    if (out.rows.size() > maxRows)
        out.refused = tooManyRowsMessage;
    else if (localBookBytes(out.rows) > maxBookBytes)
        out.refused = bookTooLargeMessage;
    return out;
}
