// The label book tab: the label table with its search, the tag dialog, the one
// write path of the book, the spreadsheet download and sticker print, and the
// login and sync with the crew's cloud ledger.
import { spreadsheet } from "./sheet.js";
import {
    $, local, esc, isIP, orderIP, clock, empty, errorAt, stored, save, toast, request, localPost, storageKeys,
    ledgerOrigin, REFUSED_WITHOUT_MESSAGE,
} from "./common.js";

const MAX_WRITE_ATTEMPTS = 3;
const DOWNLOAD_URL_LIFETIME_MS = 8000;
const SHEET_NAME = "网线记录.xlsx";
const SHEET_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

const ADD_TAG_STATUS = "照着设备 IP 和网线插孔旁边的数字填。";
const DEFAULT_TAG_STATUS = "看一眼网线插在哪台交换机、哪个孔，再填下面两格。";
const BAD_ADDRESS = "请填完整的设备 IP，比如 192.168.177.11。";
const ALREADY_LABELLED = "这个 IP 已经记过。关掉这里，在那根线旁点“改一下”。";
const SWITCH_AND_PORT_NEEDED = "请填交换机名字和网线插孔号。";
const CHANGED_SINCE_OPENING = "有人刚改过这根线。请关掉这个框，重新打开看看。";
const LOGIN_FIRST = "先登录，才能记网线。";
const ONLINE_NO_LOGIN_STATE = "用工友账号登录，就能看到大家记下的线。";

const LOCAL_HINT = "找线时，屏幕弹出掉线 IP 后，把线插回去。点“记下这根线”，填交换机名字和插孔号。";
const LOGIN_HINT = "用施工组拿到的账号和密码就能打开。";
const CREW_HINT = "工友在电脑上登录、保存记录后，这里就能看见。";
const NOT_FOUND = "没找到你搜的这根线";

// The local page reaches the crew's ledger across origins; the online entry page is served beside it.
const LEDGER = (local ? ledgerOrigin : "") + "/.netlify/functions/ledger";
const LOGIN_TIMEOUT_MS = 12000;
const SYNC_TIMEOUT_MS = 20000;
const SYNC_EVERY_MS = 10000;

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

/** Two rows are the same when both exist and their texts agree; cloud bookkeeping does not count. */
const same = (a, b) => !!a && !!b && a.sw === b.sw && a.port === b.port && a.note === b.note;

/** The row stored for an address, never something inherited from Object. */
const rowOf = (rows, ip) => (Object.hasOwn(rows, ip) ? rows[ip] : undefined);

const copy = (value) => JSON.parse(JSON.stringify(value));

/** Sets a row as the map's own member whatever the key, so a hostile key cannot reach the prototype. */
const put = (rows, ip, row) =>
    Object.defineProperty(rows, ip, { value: row, enumerable: true, writable: true, configurable: true });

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

/** Title and description of the empty table, by search, page and login. */
function emptyLabels(searching, loggedIn) {
    if (local) return [searching ? NOT_FOUND : "还没记下网线", LOCAL_HINT];
    if (!loggedIn) return [searching ? NOT_FOUND : "登录就能看工友记的线", LOGIN_HINT];
    return [searching ? NOT_FOUND : "还没记下网线", CREW_HINT];
}

/** One sticker: address, switch / port, location. */
const sticker = ([ip, row]) =>
    `<div class="paper"><b class="ip">${esc(ip)}</b>` +
    `<span class="jack">${esc(row.sw)} / ${esc(row.port)}</span>` +
    `<small>${esc(row.note)}</small></div>`;

/** Fills the hidden print area with stickers and opens the print dialog. */
function printable(entries) {
    if (!entries.length) return;
    $("printArea").innerHTML = entries.map(sticker).join("");
    window.print();
}

/** Offers the given rows as the workbook "网线记录.xlsx". */
function downloadSheet(entries) {
    const rows = entries.map(([ip, row]) => [
        ip, row.sw, row.port, row.note, new Date(row.at).toLocaleString("zh-CN"),
    ]);
    const address = URL.createObjectURL(new Blob([spreadsheet(rows)], { type: SHEET_TYPE }));
    const link = document.createElement("a");
    link.href = address;
    link.download = SHEET_NAME;
    link.click();
    setTimeout(() => URL.revokeObjectURL(address), DOWNLOAD_URL_LIFETIME_MS);
}

/**
 * Builds the label panel and the tag dialog. `onChange` runs after every
 * completed write and reload. Returns rows, showTag, reload and render.
 */
export function initBook(onChange) {
    let auth = stored(storageKeys.session, "");
    // On the online entry page the book is the browser's copy of the ledger, shown only with a login.
    const cachedBook = () => ({ version: "", rows: !local && auth ? stored(storageKeys.phoneBook, {}) : {} });
    let book = cachedBook();
    let activeIP = "";
    let opening = null;
    // Rows whose change here clashes with another in the cloud ledger: address → ledger row.
    let conflicts = {};
    let syncing = false;
    let again = false;
    let shownTable = null;  // the label table's markup as last put on the page

    if (!local && !auth) $("cloudState").textContent = ONLINE_NO_LOGIN_STATE;

    /** The rows that match the search box, sorted by address. */
    function visible() {
        const query = $("labelSearch").value.toLowerCase().trim();
        return Object.entries(book.rows)
            .sort(([a], [b]) => orderIP(a, b))
            .filter(([ip, row]) =>
                !query || [ip, row.sw, row.port, row.note].some((v) => String(v ?? "").toLowerCase().includes(query)));
    }

    function labelRow([ip, row]) {
        const address = esc(ip);
        const conflicted = Object.hasOwn(conflicts, ip);
        const where = conflicted
            ? `<span class="conflict">两份写得不一样</span>`
            : row.dirty ? "已存这台电脑" : "已存到网上";
        const actions = [];
        // Each button's name carries the address: a screen reader lists them out of their rows.
        const button = (data, caption) =>
            `<button class="linkBtn" type="button" ${data}="${address}" aria-label="${caption} ${address}">${caption}</button>`;
        if (conflicted) actions.push(button("data-resolve", "选留哪份"));
        else if (local || auth) actions.push(button("data-edit", "改一下"));
        actions.push(button("data-print", "打印贴纸"));
        return `<tr><td class="ip">${address}</td><td>${esc(row.sw)} / ${esc(row.port)}</td>` +
            `<td>${row.note ? esc(row.note) : "—"}</td><td>${where}</td><td>${actions.join(" ")}</td></tr>`;
    }

    function render() {
        const matching = visible();
        const searching = $("labelSearch").value.trim() !== "";
        $("bookTitle").textContent = local ? "这台电脑记下的线" : "工友们一起记的线";
        $("bookCount").textContent = String(Object.keys(book.rows).length);
        $("addTag").hidden = !local && !auth;
        $("loginBtn").hidden = !!auth;
        $("syncBtn").hidden = !auth;
        $("logoutBtn").hidden = !auth;
        $("sheetDownload").disabled = matching.length === 0;
        $("printAll").disabled = matching.length === 0;
        const table = matching.length
            ? `<div class="scrolltable"><table class="labelTable"><thead><tr><th>IP 地址</th><th>交换机 / 插孔号</th>` +
              `<th>位置</th><th>存在哪儿</th><th>做什么</th></tr></thead><tbody>${matching.map(labelRow).join("")}</tbody></table></div>`
            : empty(...emptyLabels(searching, !!auth));
        // Rebuilt only when it shows something else: a sync every few seconds that changes
        // nothing must not take the focus off a button, nor swallow a click under way.
        if (table !== shownTable) $("labels").innerHTML = shownTable = table;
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
            render();
            onChange();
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

    /** The one way the book changes. `edit` changes a rows map in place and may throw a user message. */
    async function write(edit) {
        if (local) {
            book = await writeLocal(edit);
        } else {
            if (!auth) throw new Error(LOGIN_FIRST);
            const latest = { version: "", rows: stored(storageKeys.phoneBook, null) ?? book.rows };
            const rows = copy(latest.rows);
            applyEdit(edit, rows, latest);
            save(storageKeys.phoneBook, rows);
            book = { version: "", rows };
        }
        render();
        onChange();
    }

    function showTag(ip = "", info = "") {
        activeIP = ip;
        const row = rowOf(book.rows, ip);
        opening = row ? copy(row) : null;
        $("manualIP").hidden = !!ip;
        $("tagIP").required = !ip;
        $("tagIP").value = ip;
        $("tagTitle").textContent = ip || "记一根网线";
        $("tagStatus").textContent = info || DEFAULT_TAG_STATUS;
        $("sw").value = row?.sw || String(stored(storageKeys.lastSwitch, ""));
        $("jack").value = row?.port ?? "";
        $("note").value = row?.note ?? "";
        errorAt("tagError");
        const dialog = $("tagDialog");
        if (!dialog.open) dialog.showModal();
        (!ip ? $("tagIP") : $("sw").value ? $("jack") : $("sw")).focus();
    }

    async function submitTag(event) {
        event.preventDefault();
        const ip = activeIP || $("tagIP").value.trim();
        if (!isIP(ip)) return errorAt("tagError", BAD_ADDRESS);
        if (!activeIP && rowOf(book.rows, ip)) return errorAt("tagError", ALREADY_LABELLED);
        const sw = $("sw").value.trim();
        const port = $("jack").value.trim();
        const note = $("note").value.trim();
        if (!sw || !port) return errorAt("tagError", SWITCH_AND_PORT_NEEDED);

        const opened = opening;
        const submit = event.submitter ?? $("tagForm").querySelector("[type=submit]");
        submit.disabled = true;
        try {
            await write((rows) => {
                const prev = rowOf(rows, ip);
                // Never overwrite unseen what someone else wrote since the dialog opened.
                if ((prev || opened) && !same(prev, opened)) throw new Error(CHANGED_SINCE_OPENING);
                rows[ip] = { sw, port, note, rev: prev?.rev ?? "", dirty: true, at: Date.now() };
            });
            save(storageKeys.lastSwitch, sw);
            $("tagDialog").close();
            toast(`已保存 ${ip} · ${sw} / ${port}`);
            if (auth) safeSync();
        } catch (err) {
            errorAt("tagError", err.message);
        } finally {
            submit.disabled = false;
        }
    }

    async function reload() {
        if (local) {
            try {
                book = await request("/api/labels");
            } catch (err) {
                $("cloudState").textContent = err.message;
            }
        }
        render();
        onChange();
    }

    // ---- the cloud ledger ----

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

    function forget() {
        auth = "";
        save(storageKeys.session, "");
    }

    /** The book as it stands now: another tab or a colleague's edit may have changed it. */
    async function refresh() {
        if (local) book = await request("/api/labels");
        else book = { version: "", rows: stored(storageKeys.phoneBook, null) ?? book.rows };
    }

    /** One exchange with the ledger: send the unsent rows, take over the ledger's, mark the clashes. */
    async function sync() {
        if (!auth) return;
        if (syncing) {
            again = true;
            return;
        }
        syncing = true;
        const token = auth;
        let revoked = false;
        $("syncBtn").disabled = true;
        try {
            await refresh();
            const sent = copy(Object.fromEntries(Object.entries(book.rows).filter(([, row]) => row.dirty)));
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
            await write((rows) => {
                merged = mergeLedger(rows, ledgerRows, sent);
            });
            if (auth !== token) return;
            conflicts = merged.conflicts;
            if (merged.again) again = true;
            const clashes = Object.keys(conflicts).length;
            $("cloudState").textContent = clashes ? inConflict(clashes) : inStep();
            render();
        } catch (err) {
            // A failure of an earlier login's sync is no news; a 401 has just ended this one.
            if (auth === token || revoked) $("cloudState").textContent = err.message + KEPT_HERE;
            throw err;
        } finally {
            syncing = false;
            $("syncBtn").disabled = false;
            if (again) {
                again = false;
                setTimeout(safeSync, 0);
            }
        }
    }

    /** A sync in the background: `sync` has already shown its failure. */
    const safeSync = () => sync().catch(() => {});

    /** Leaves the login; the labels of the local page stay, the online view empties. */
    function loggedOut() {
        forget();
        conflicts = {};
        if (!local) book = cachedBook();
        render();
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
            if (!local) book = cachedBook();
            render();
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
        const mine = rowOf(book.rows, ip);
        const theirs = rowOf(conflicts, ip);
        if (!mine || !theirs) return;
        const shown = copy(mine);
        const dialog = document.createElement("dialog");
        dialog.setAttribute("aria-label", "这根线有两种写法，留哪份？");
        dialog.innerHTML = `<div class="dialogbody"><h2>这根线有两种写法，留哪份？</h2>` +
            `<p class="ip">${esc(ip)}</p><p>这台电脑写的：${esc(texts(shown))}</p><p>网上存的：${esc(texts(theirs))}</p>` +
            `<div class="buttons"><button class="btn" type="button" data-choice="later">以后再选</button>` +
            `<button class="btn" type="button" data-choice="ledger">用网上这份</button>` +
            `<button class="btn primary" type="button" data-choice="mine">用这台电脑的</button></div></div>`;
        dialog.addEventListener("close", () => dialog.remove());
        dialog.addEventListener("click", (event) => {
            const choice = event.target.closest("[data-choice]")?.dataset.choice;
            if (!choice) return;
            dialog.close();
            if (choice !== "later") settle(ip, shown, theirs, choice === "mine");
        });
        document.body.append(dialog);
        dialog.showModal();
    }

    /** Keeps one side of a conflict, unless the row changed after the dialog showed it. */
    async function settle(ip, shown, theirs, keepMine) {
        try {
            await write((rows) => {
                const now = rowOf(rows, ip);
                if (!same(now, shown)) throw new Error(CHANGED_MEANWHILE);
                // Kept here: sent next as a change of the ledger's current revision.
                put(rows, ip, keepMine ? { ...now, rev: theirs.rev, dirty: true } : adopted(theirs));
            });
            delete conflicts[ip];
            render();
            safeSync();
        } catch (err) {
            toast(err.message);
        }
    }

    /** Another tab logged in or out: follow it. */
    function sessionChanged(event) {
        if (event.storageArea !== localStorage || event.key !== "tolvane." + storageKeys.session) return;
        const was = auth;
        auth = stored(storageKeys.session, "");
        if (auth === was) return;
        conflicts = {};
        if (!local) book = cachedBook();
        if (!auth) $("cloudState").textContent = LOGGED_OUT;
        render();
        safeSync();
    }

    $("labels").addEventListener("click", (event) => {
        const button = event.target.closest("button");
        if (!button) return;
        const { edit, print, resolve } = button.dataset;
        if (edit !== undefined) showTag(edit);
        else if (print !== undefined && rowOf(book.rows, print)) printable([[print, rowOf(book.rows, print)]]);
        else if (resolve !== undefined) showConflict(resolve);
    });
    $("labelSearch").addEventListener("input", render);
    $("addTag").addEventListener("click", () => showTag("", ADD_TAG_STATUS));
    $("tagForm").addEventListener("submit", submitTag);
    $("sheetDownload").addEventListener("click", () => downloadSheet(visible()));
    $("printAll").addEventListener("click", () => printable(visible()));
    $("loginBtn").addEventListener("click", openLogin);
    $("loginForm").addEventListener("submit", submitLogin);
    $("loginDialog").addEventListener("close", () => ($("pw").value = ""));
    $("logoutBtn").addEventListener("click", logout);
    $("syncBtn").addEventListener("click", safeSync);
    setInterval(() => {
        if (auth && !document.hidden) safeSync();
    }, SYNC_EVERY_MS);
    document.addEventListener("visibilitychange", () => {
        if (!document.hidden) safeSync();
    });
    window.addEventListener("online", safeSync);
    window.addEventListener("storage", sessionChanged);

    render();
    if (auth) setTimeout(safeSync, 0);
    return { rows: () => book.rows, showTag, reload, render };
}
