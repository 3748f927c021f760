// The label book tab: the label table with its search, the tag dialog, the
// spreadsheet download and sticker print. The rows and their one write path
// are the book's store (store.js); the table follows its change notification.
import { spreadsheet } from "./sheet.js";
import {
    $, local, esc, isPrivateIP, orderIP, empty, errorAt, stored, save, toast, storageKeys, matchesQuery, queryOf,
} from "./common.js";
import { rowOf, same, copy } from "./rows.js";

const DOWNLOAD_URL_LIFETIME_MS = 8000;
const SHEET_NAME = "网线记录.xlsx";
const SHEET_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

const ADD_TAG_STATUS = "照着设备 IP 和网线插孔旁边的数字填。";
const DEFAULT_TAG_STATUS = "看一眼网线插在哪台交换机、哪个孔，再填下面两格。";
const BAD_ADDRESS = "请填完整的设备 IP，比如 192.168.177.11。";
const ALREADY_LABELLED = "这个 IP 已经记过。关掉这里，在那根线旁点“改一下”。";
const SWITCH_AND_PORT_NEEDED = "请填交换机名字和网线插孔号。";
const CHANGED_SINCE_OPENING = "有人刚改过这根线。请关掉这个框，重新打开看看。";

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
export const sticker = ([ip, row]) =>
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
 * Mounts the label panel and the tag dialog on the book's store. `ledger`
 * tells the login and the conflicts; `found(ip)` is what a switch named for
 * an address in the crew's words ({ sw, port, caption }) or null.
 * Returns showTag and render.
 */
export function mountBook({ store, ledger, found = () => null }) {
    let activeIP = "";
    let opening = null;
    let typed = false;      // the crew typed into the switch or port field of the open dialog
    let shownTable = null;  // the label table's markup as last put on the page

    /** The rows that match the search box, sorted by address. */
    function visible() {
        const query = queryOf($("labelSearch"));
        return Object.entries(store.rows())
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
        $("bookCount").textContent = String(Object.keys(store.rows()).length);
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
     * Opens the tag dialog for `ip` (empty: the crew types the address). The fields
     * start from the label, else the port a switch named, else the last switch typed.
     */
    function showTag(ip = "", info = "") {
        activeIP = ip;
        typed = false;
        const row = rowOf(store.rows(), ip);
        opening = row ? copy(row) : null;
        $("manualIP").hidden = !!ip;
        $("tagIP").required = !ip;
        $("tagIP").value = ip;
        $("tagTitle").textContent = ip || "记一根网线";
        const seen = row ? null : found(ip);
        $("tagStatus").textContent = info || seen?.status || DEFAULT_TAG_STATUS;
        $("sw").value = row?.sw || seen?.sw || String(stored(storageKeys.lastSwitch, ""));
        $("jack").value = row?.port ?? seen?.port ?? "";
        $("note").value = row?.note ?? "";
        errorAt("tagError");
        const dialog = $("tagDialog");
        if (!dialog.open) dialog.showModal();
        (!ip ? $("tagIP") : $("sw").value ? $("jack") : $("sw")).focus();
    }

    /** An address typed into the dialog that a switch has found: its port fills what the crew has not typed. */
    function addressTyped() {
        const ip = $("tagIP").value.trim();
        const seen = isPrivateIP(ip) && !rowOf(store.rows(), ip) ? found(ip) : null;
        if (!seen || typed) return;
        $("sw").value = seen.sw;
        $("jack").value = seen.port;
        $("tagStatus").textContent = seen.status;
    }

    async function submitTag(event) {
        event.preventDefault();
        const ip = activeIP || $("tagIP").value.trim();
        if (!isPrivateIP(ip)) return errorAt("tagError", BAD_ADDRESS);
        if (!activeIP && rowOf(store.rows(), ip)) return errorAt("tagError", ALREADY_LABELLED);
        const sw = $("sw").value.trim();
        const port = $("jack").value.trim();
        const note = $("note").value.trim();
        if (!sw || !port) return errorAt("tagError", SWITCH_AND_PORT_NEEDED);

        const opened = opening;
        const submit = event.submitter ?? $("tagForm").querySelector("[type=submit]");
        submit.disabled = true;
        try {
            await store.write((rows) => {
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

    $("labels").addEventListener("click", (event) => {
        const button = event.target.closest("button");
        if (!button) return;
        const { edit, print, resolve } = button.dataset;
        const rows = store.rows();
        if (edit !== undefined) showTag(edit);
        else if (print !== undefined && rowOf(rows, print)) printable([[print, rowOf(rows, print)]]);
        else if (resolve !== undefined) ledger.showConflict(resolve);
    });
    $("labelSearch").addEventListener("input", render);
    $("addTag").addEventListener("click", () => showTag("", ADD_TAG_STATUS));
    $("tagIP").addEventListener("input", addressTyped);
    for (const id of ["sw", "jack"]) $(id).addEventListener("input", () => (typed = true));
    $("tagForm").addEventListener("submit", submitTag);
    $("sheetDownload").addEventListener("click", () => downloadSheet(visible()));
    $("printAll").addEventListener("click", () => printable(visible()));
    store.onChange(render);
    render();
    return { showTag, render, printable };
}
