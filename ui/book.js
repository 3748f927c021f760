// The label book tab: the label table with its search, the tag dialog, the one
// write path of the book, the spreadsheet download and sticker print. The sync
// with the crew's cloud ledger (ledger.js) is mounted by it and writes through it.
import { spreadsheet } from "./sheet.js";
import {
    $, local, esc, isPrivateIP, orderIP, empty, errorAt, stored, save, toast, request, localPost, storageKeys,
    matchesQuery, queryOf,
} from "./common.js";
import { rowOf, same, copy } from "./rows.js";
import { mountLedger } from "./ledger.js";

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

const LOCAL_HINT = "找线时，屏幕弹出掉线 IP 后，把线插回去。点“记下这根线”，填交换机名字和插孔号。";
const LOGIN_HINT = "用施工组拿到的账号和密码就能打开。";
const CREW_HINT = "工友在电脑上登录、保存记录后，这里就能看见。";
const NOT_FOUND = "没找到你搜的这根线";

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
 * Mounts the label panel and the tag dialog, and the ledger sync on them.
 * `onChange` runs after every completed write and reload. Returns rows,
 * showTag, reload and render.
 */
export function mountBook(onChange) {
    const ledger = mountLedger({ rows: () => book.rows, refresh, write, render, loginChanged });
    // On the online entry page the book is the browser's copy of the ledger, shown only with a login.
    const cachedBook = () => ({ version: "", rows: !local && ledger.loggedIn() ? stored(storageKeys.phoneBook, {}) : {} });
    let book = cachedBook();
    let activeIP = "";
    let opening = null;
    let shownTable = null;  // the label table's markup as last put on the page

    /** The rows that match the search box, sorted by address. */
    function visible() {
        const query = queryOf($("labelSearch"));
        return Object.entries(book.rows)
            .sort(([a], [b]) => orderIP(a, b))
            .filter(([ip, row]) => matchesQuery(query, [ip, row.sw, row.port, row.note]));
    }

    function labelRow([ip, row]) {
        const address = esc(ip);
        const conflicted = ledger.conflicted(ip);
        const where = conflicted
            ? `<span class="conflict">两份写得不一样</span>`
            : row.dirty ? "已存这台电脑" : "已存到网上";
        const actions = [];
        // Each button's name carries the address: a screen reader lists them out of their rows.
        const button = (data, caption) =>
            `<button class="linkBtn" type="button" ${data}="${address}" aria-label="${caption} ${address}">${caption}</button>`;
        if (conflicted) actions.push(button("data-resolve", "选留哪份"));
        else if (local || ledger.loggedIn()) actions.push(button("data-edit", "改一下"));
        actions.push(button("data-print", "打印贴纸"));
        return `<tr><td class="ip">${address}</td><td>${esc(row.sw)} / ${esc(row.port)}</td>` +
            `<td>${row.note ? esc(row.note) : "—"}</td><td>${where}</td><td>${actions.join(" ")}</td></tr>`;
    }

    function render() {
        const matching = visible();
        const searching = $("labelSearch").value.trim() !== "";
        $("bookTitle").textContent = local ? "这台电脑记下的线" : "工友们一起记的线";
        $("bookCount").textContent = String(Object.keys(book.rows).length);
        const loggedIn = ledger.loggedIn();
        $("addTag").hidden = !local && !loggedIn;
        $("loginBtn").hidden = loggedIn;
        $("syncBtn").hidden = !loggedIn;
        $("logoutBtn").hidden = !loggedIn;
        $("sheetDownload").disabled = matching.length === 0;
        $("printAll").disabled = matching.length === 0;
        const table = matching.length
            ? `<div class="scrolltable"><table class="labelTable"><thead><tr><th>IP 地址</th><th>交换机 / 插孔号</th>` +
              `<th>位置</th><th>存在哪儿</th><th>做什么</th></tr></thead><tbody>${matching.map(labelRow).join("")}</tbody></table></div>`
            : empty(...emptyLabels(searching, loggedIn));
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
            if (!ledger.loggedIn()) throw new Error(LOGIN_FIRST);
            const latest = { version: "", rows: stored(storageKeys.phoneBook, null) ?? book.rows };
            const rows = copy(latest.rows);
            applyEdit(edit, rows, latest);
            save(storageKeys.phoneBook, rows);
            book = { version: "", rows };
        }
        render();
        onChange();
    }

    /** `found` ({ sw, port }) fills an address without a label: what a switch named for it. */
    function showTag(ip = "", info = "", found = null) {
        activeIP = ip;
        const row = rowOf(book.rows, ip);
        opening = row ? copy(row) : null;
        $("manualIP").hidden = !!ip;
        $("tagIP").required = !ip;
        $("tagIP").value = ip;
        $("tagTitle").textContent = ip || "记一根网线";
        $("tagStatus").textContent = info || DEFAULT_TAG_STATUS;
        $("sw").value = row?.sw || found?.sw || String(stored(storageKeys.lastSwitch, ""));
        $("jack").value = row?.port ?? found?.port ?? "";
        $("note").value = row?.note ?? "";
        errorAt("tagError");
        const dialog = $("tagDialog");
        if (!dialog.open) dialog.showModal();
        (!ip ? $("tagIP") : $("sw").value ? $("jack") : $("sw")).focus();
    }

    async function submitTag(event) {
        event.preventDefault();
        const ip = activeIP || $("tagIP").value.trim();
        if (!isPrivateIP(ip)) return errorAt("tagError", BAD_ADDRESS);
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
            ledger.syncSoon();
        } catch (err) {
            errorAt("tagError", err.message);
        } finally {
            submit.disabled = false;
        }
    }

    /** The book as it stands now: another tab or a colleague's edit may have changed it. */
    async function refresh() {
        if (local) book = await request("/api/labels");
        else book = { version: "", rows: stored(storageKeys.phoneBook, null) ?? book.rows };
    }

    /** A login came or went: the online view shows the new login's copy. */
    function loginChanged() {
        if (!local) book = cachedBook();
        render();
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

        $("labels").addEventListener("click", (event) => {
        const button = event.target.closest("button");
        if (!button) return;
        const { edit, print, resolve } = button.dataset;
        if (edit !== undefined) showTag(edit);
        else if (print !== undefined && rowOf(book.rows, print)) printable([[print, rowOf(book.rows, print)]]);
        else if (resolve !== undefined) ledger.showConflict(resolve);
    });
    $("labelSearch").addEventListener("input", render);
    $("addTag").addEventListener("click", () => showTag("", ADD_TAG_STATUS));
    $("tagForm").addEventListener("submit", submitTag);
    $("sheetDownload").addEventListener("click", () => downloadSheet(visible()));
    $("printAll").addEventListener("click", () => printable(visible()));
    render();
    return { rows: () => book.rows, showTag, reload, render };
}
