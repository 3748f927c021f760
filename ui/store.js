// The label book's store: the rows as the page knows them and the one way
// they change. On the local page they live in the service (a version-checked
// save); on the online entry page they are the browser's copy of the crew's
// ledger, shown only with a login. The table, the tag dialog, bulk accept,
// the field view and the ledger sync all read and write through it, and
// follow its one change notification.
import { local, request, localPost, stored, save, storageKeys } from "./common.js";
import { copy } from "./rows.js";

const MAX_WRITE_ATTEMPTS = 3;
const LOGIN_FIRST = "先登录，才能记网线。";

/**
 * Makes the store. `rows()` is the book as last read or written; `write(edit)`
 * applies `edit` (changes a rows map in place, may throw a user message) and
 * keeps the result; `refresh()` reads the book as it stands now; `reload()`
 * does that and tells everyone; `onChange(listener)` registers a follower of
 * every change; `changed()` tells them of a change beside the rows (the
 * ledger's conflicts); `setLogin(held)` says whether a ledger login is held.
 */
export function createBookStore() {
    let login = false;
    const listeners = [];
    // The online page shows the browser's copy of the ledger, and only with a login.
    const cachedBook = () => ({ version: "", rows: !local && login ? stored(storageKeys.phoneBook, {}) : {} });
    let book = cachedBook();

    function changed() {
        for (const listener of listeners) listener();
    }

    /**
     * Applies `edit` to `rows`, a copy of the stored book `latest`. An edit that refuses
     * has still seen the stored rows: the page takes them on, so that a dialog reopened
     * on the refusal's advice starts from them instead of failing the same way again.
     */
    function applyEdit(edit, rows, latest) {
        try {
            edit(rows);
        } catch (err) {
            book = latest;
            changed();
            throw err;
        }
    }

    /** Reads, edits a copy and posts it with the version read; a stale version reads again. */
    async function writeLocal(edit) {
        for (let attempt = 1; ; attempt++) {
            const prev = await request("/api/labels");
            const rows = copy(prev.rows ?? {});
            applyEdit(edit, rows, prev);
            if (JSON.stringify(rows) === JSON.stringify(prev.rows ?? {})) return prev;
            try {
                return await localPost("labels", { version: prev.version, rows });
            } catch (err) {
                if (err.status !== 409 || attempt === MAX_WRITE_ATTEMPTS) throw err;
            }
        }
    }

    /** The one way the book changes; everyone hears of it once it is kept. */
    async function write(edit) {
        if (local) {
            book = await writeLocal(edit);
        } else {
            if (!login) throw new Error(LOGIN_FIRST);
            const latest = { version: "", rows: stored(storageKeys.phoneBook, null) ?? book.rows };
            const rows = copy(latest.rows);
            applyEdit(edit, rows, latest);
            save(storageKeys.phoneBook, rows);
            book = { version: "", rows };
        }
        changed();
    }

    /** The book as it stands now: another tab or a colleague's edit may have changed it. */
    async function refresh() {
        if (local) book = await request("/api/labels");
        else book = { version: "", rows: stored(storageKeys.phoneBook, null) ?? book.rows };
    }

    /** Reads the book again and tells everyone; a failure's message is returned, not thrown. */
    async function reload() {
        let problem = "";
        if (local) {
            try {
                book = await request("/api/labels");
            } catch (err) {
                problem = err.message;
            }
        }
        changed();
        return problem;
    }

    /** A login came or went: the online view shows the new login's copy. */
    function setLogin(held) {
        login = held;
        if (!local) book = cachedBook();
        changed();
    }

    return {
        rows: () => book.rows,
        write,
        refresh,
        reload,
        setLogin,
        loggedIn: () => login,
        changed,
        onChange: (listener) => listeners.push(listener),
    };
}
