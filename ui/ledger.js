// The sync with the crew's cloud ledger: the login (kept in browser storage and
// followed across tabs), the exchange that sends the unsent rows and takes
// over the ledger's (the merge rule is pure and exported for tests without a
// page), the rows in conflict and the dialog that settles one. Mounted once;
// it reads and writes the book through the book's store (store.js).
import {
    $, local, esc, clock, errorAt, stored, save, toast, request, storageKeys, storageName, ledgerOrigin,
    throwAwayDialog, REFUSED_WITHOUT_MESSAGE,
} from "./common.js";
import { rowOf, put, same, copy } from "./rows.js";

// The local page reaches the crew's ledger across origins; the online entry page is served beside it.
const LEDGER = (local ? ledgerOrigin : "") + "/.netlify/functions/ledger";
const LOGIN_TIMEOUT_MS = 12000;
const SYNC_TIMEOUT_MS = 20000;
const SYNC_EVERY_MS = 10000;

const ONLINE_NO_LOGIN_STATE = "用工友账号登录，就能看到大家记下的线。";
const LOGIN_TIP = local
    ? "每台设备只要登录一次。你记的线会自动给工友看。"
    : "手机、电脑都能一起用。登录一次，下次打开还能看。";
const LOGGED_IN = "已登录，这台设备会记住你。";
const LOGGED_OUT = local ? "这台电脑已退出。新记的线还会保存在这里。" : "这台设备已退出。其他工友可以继续用。";
// On the local page a failed sync never costs a label; the crew should know that.
const KEPT_HERE = local ? " 你记的线还在这台电脑里。" : "";
const CHANGED_MEANWHILE = "这根线的记录刚被改过。点“现在更新”再看。";
const inStep = () => "已和工友的记录对好 · " + clock(Date.now());
const inConflict = (n) => `有 ${n} 根线有两种写法。点“选留哪份”看看。`;

/**
 * A ledger row as a local row: the members of a row in their stored order, clean.
 * Members a row does not have are kept, so that the local store refuses them rather than the page hiding them.
 */
function adopted(r) {
    const { sw, port, note, rev, dirty: _, at, ...rest } = r;
    return { sw, port, note, rev, dirty: false, at, ...rest };
}

/** The change sent for a dirty row. */
const change = ([ip, row]) => ({ ip, sw: row.sw, port: row.port, note: row.note, base: row.rev ?? "" });

/**
 * Applies the ledger's rows to a local rows map in place. `sent` holds the
 * dirty rows as they were sent. Returns the rows in conflict (address → the
 * ledger's row) and whether another sync must follow at once.
 */
export function mergeLedger(rows, ledgerRows, sent) {
    const conflicts = {};
    let again = false;
    for (const [ip, r] of Object.entries(ledgerRows)) {
        const t = rowOf(rows, ip);
        const s = rowOf(sent, ip);
        if (!t || !t.dirty || same(t, r)) {
            put(rows, ip, adopted(r));
        } else if (same(s, r) && (t.rev ?? "") === (s.rev ?? "")) {
            // The ledger took what was sent, but the row was edited again meanwhile: the newer edit goes out next.
            t.rev = r.rev;
            again = true;
        } else if ((t.rev ?? "") !== (r.rev ?? "")) {
            put(conflicts, ip, r);
        }
        // Otherwise the local change rests on the ledger's current row and goes out with the next sync.
    }
    return { conflicts, again };
}

/** The rows map of a sync answer; anything else is not an answer the page can merge. */
function ledgerRowsOf(answer) {
    const rows = answer?.rows;
    const isObject = (v) => typeof v === "object" && v !== null && !Array.isArray(v);
    if (!isObject(rows) || !Object.values(rows).every(isObject)) throw new Error(REFUSED_WITHOUT_MESSAGE);
    return rows;
}

/** "Basic " credentials of a name and password, Chinese ones included: Base64 of their UTF-8 bytes. */
export function basicAuth(user, password) {
    const bytes = new TextEncoder().encode(`${user}:${password}`);
    let binary = "";
    for (const b of bytes) binary += String.fromCharCode(b);
    return "Basic " + btoa(binary);
}

/** The texts of a row for the conflict dialog. */
const texts = (row) => [row.sw, row.port, row.note].filter((v) => v).join(" / ");

/**
 * Mounts the login and the sync on the book's store (store.js), which it
 * tells whether a login is held. Returns whether a login is held, the
 * conflicts, and `syncSoon`.
 */
export function mountLedger(store) {
    let auth = stored(storageKeys.session, "");
    // Rows whose change here clashes with another in the cloud ledger: address → ledger row.
    let conflicts = {};
    let syncing = false;
    let again = false;
    let heldUntil = 0;  // a bulk accept's 撤销 is on offer: its rows stay here until then
    let heldTimer = 0;

    /** A request to the ledger; syncs may take longer than the usual time-out. */
    const ask = (query, options, timeout = SYNC_TIMEOUT_MS) => request(LEDGER + query, options, timeout);

    async function connect(user, password) {
        const answer = await ask("?action=login", {
            method: "POST",
            headers: { Authorization: basicAuth(user, password), "Content-Type": "application/json" },
            body: "{}",
        }, LOGIN_TIMEOUT_MS);
        if (typeof answer?.token !== "string" || !answer.token) throw new Error(REFUSED_WITHOUT_MESSAGE);
        auth = "Bearer " + answer.token;
        save(storageKeys.session, auth);
    }

    /** One exchange with the ledger: send the unsent rows, take over the ledger's, mark the clashes. */
    async function sync() {
        if (!auth || Date.now() < heldUntil) return;
        if (syncing) {
            again = true;
            return;
        }
        syncing = true;
        const token = auth;
        let revoked = false;
        $("syncBtn").disabled = true;
        try {
            await store.refresh();
            const sent = copy(Object.fromEntries(Object.entries(store.rows()).filter(([, row]) => row.dirty)));
            const changes = Object.entries(sent).map(change);
            let answer;
            try {
                answer = await ask("", changes.length
                    ? { method: "POST", headers: { Authorization: token, "Content-Type": "application/json" },
                        body: JSON.stringify({ changes }) }
                    : { headers: { Authorization: token } });
            } catch (err) {
                // The ledger no longer knows this login: forget it, unless another login has taken its place.
                revoked = err.status === 401 && auth === token;
                if (revoked) loggedOut();
                throw err;
            }
            if (auth !== token) return;
            const ledgerRows = ledgerRowsOf(answer);
            conflicts = {};
            let merged;
            await store.write((rows) => {
                merged = mergeLedger(rows, ledgerRows, sent);
            });
            if (auth !== token) return;
            conflicts = merged.conflicts;
            if (merged.again) again = true;
            const clashes = Object.keys(conflicts).length;
            $("cloudState").textContent = clashes ? inConflict(clashes) : inStep();
            store.changed();
        } catch (err) {
            // A failure of an earlier login's sync is no news; a 401 has just ended this one.
            if (auth === token || revoked) $("cloudState").textContent = err.message + KEPT_HERE;
            throw err;
        } finally {
            syncing = false;
            $("syncBtn").disabled = false;
            if (again) {
                again = false;
                setTimeout(syncSoon, 0);
            }
        }
    }

    /** A sync in the background: `sync` has already shown its failure. */
    const syncSoon = () => sync().catch(() => {});

    /** Sends nothing for `ms` (0: from now on again), then syncs. */
    function holdSync(ms) {
        clearTimeout(heldTimer);
        heldUntil = ms ? Date.now() + ms : 0;
        heldTimer = setTimeout(syncSoon, ms);
    }

    /** Leaves the login; the labels of the local page stay, the online view empties. */
    function loggedOut() {
        auth = "";
        save(storageKeys.session, "");
        conflicts = {};
        store.setLogin(!!auth);
    }

    function openLogin() {
        errorAt("loginError");
        $("loginTip").textContent = LOGIN_TIP;
        $("loginDialog").showModal();
        $("pw").focus();
    }

    async function submitLogin(event) {
        event.preventDefault();
        const submit = event.submitter ?? $("loginForm").querySelector("[type=submit]");
        const dialog = $("loginDialog");
        submit.disabled = true;
        errorAt("loginError");
        try {
            await connect($("user").value.trim(), $("pw").value);
            $("pw").value = "";
            dialog.close();
            store.setLogin(!!auth);
            await sync();
            toast(LOGGED_IN);
        } catch (err) {
            errorAt("loginError", err.message);
            if (!dialog.open) toast(err.message);
        } finally {
            submit.disabled = false;
        }
    }

    function logout() {
        const was = auth;
        loggedOut();
        $("cloudState").textContent = LOGGED_OUT;
        if (was) {
            ask("?action=logout", {
                method: "POST", headers: { Authorization: was, "Content-Type": "application/json" }, body: "{}",
            }, LOGIN_TIMEOUT_MS).catch(() => {});
        }
    }

    /** The dialog of one conflict, made for the occasion and gone when it closes. */
    function showConflict(ip) {
        const mine = rowOf(store.rows(), ip);
        const theirs = rowOf(conflicts, ip);
        if (!mine || !theirs) return;
        const shown = copy(mine);
        throwAwayDialog("这根线有两种写法，留哪份？",
            `<div class="dialogbody"><h2>这根线有两种写法，留哪份？</h2>` +
            `<p class="ip">${esc(ip)}</p><p>这台电脑写的：${esc(texts(shown))}</p><p>网上存的：${esc(texts(theirs))}</p>` +
            `<div class="buttons"><button class="btn" type="button" data-choice="later">以后再选</button>` +
            `<button class="btn" type="button" data-choice="ledger">用网上这份</button>` +
            `<button class="btn primary" type="button" data-choice="mine">用这台电脑的</button></div></div>`, {
                onClick: (event, dialog) => {
                    const choice = event.target.closest("[data-choice]")?.dataset.choice;
                    if (!choice) return;
                    dialog.close();
                    if (choice !== "later") settle(ip, shown, theirs, choice === "mine");
                },
            });
    }

    /** Keeps one side of a conflict, unless the row changed after the dialog showed it. */
    async function settle(ip, shown, theirs, keepMine) {
        try {
            await store.write((rows) => {
                const now = rowOf(rows, ip);
                if (!same(now, shown)) throw new Error(CHANGED_MEANWHILE);
                // Kept here: sent next as a change of the ledger's current revision.
                put(rows, ip, keepMine ? { ...now, rev: theirs.rev, dirty: true } : adopted(theirs));
            });
            delete conflicts[ip];
            store.changed();
            syncSoon();
        } catch (err) {
            toast(err.message);
        }
    }

    /** Another tab logged in or out: follow it. */
    function sessionChanged(event) {
        if (event.storageArea !== localStorage || event.key !== storageName(storageKeys.session)) return;
        const was = auth;
        auth = stored(storageKeys.session, "");
        if (auth === was) return;
        conflicts = {};
        if (!auth) $("cloudState").textContent = LOGGED_OUT;
        store.setLogin(!!auth);
        syncSoon();
    }

    if (!local && !auth) $("cloudState").textContent = ONLINE_NO_LOGIN_STATE;
    $("loginBtn").addEventListener("click", openLogin);
    $("loginForm").addEventListener("submit", submitLogin);
    $("loginDialog").addEventListener("close", () => ($("pw").value = ""));
    $("logoutBtn").addEventListener("click", logout);
    $("syncBtn").addEventListener("click", syncSoon);
    setInterval(() => {
        if (auth && !document.hidden) syncSoon();
    }, SYNC_EVERY_MS);
    document.addEventListener("visibilitychange", () => {
        if (!document.hidden) syncSoon();
    });
    window.addEventListener("online", syncSoon);
    window.addEventListener("storage", sessionChanged);
    store.setLogin(!!auth);
    if (auth) setTimeout(syncSoon, 0);

    return {
        loggedIn: () => !!auth,
        conflicted: (ip) => Object.hasOwn(conflicts, ip),
        showConflict,
        syncSoon,
        holdSync,
    };
}
