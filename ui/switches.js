// The crew's managed switches and the ports they name: the "交换机" section
// of the site panel (one row per switch with its own community and the
// crew's name for it, saved to the service and looked up in one action, the
// last lookup's problems grouped), and the found port of each address in the
// crew's words for the device table, the tag dialog, the alert and bulk
// accept. The service looks up by itself while a session runs; the page only
// follows the answer. The rules are pure and exported for tests without a page.
import { $, esc, clock, errorAt, toast, request, localPost, isPrivateIP, stored, save, storageKeys } from "./common.js";

const FOLLOW_MS = 5000;  // how often the answer is read again while a session runs
const BUSY_MS = 700;     // and while a lookup runs
const MAX_SWITCHES = 16;
const MAX_NAME_CHARS = 64;  // the crew's name goes onto labels: the label's limit for a switch
const MAX_PORT_CHARS = 32;  // and for a port
const PANEL_DIGITS = 2;     // "08", as the tag dialog's hint writes a jack

const BAD_SWITCH = "交换机的 IP 要像 192.168.1.2 这样";
const NO_ADDRESS = "这一行填了团体名或叫法，却没填交换机的 IP";
const NO_COMMUNITY = "请填交换机的团体名（community），问管交换机的人要只读的那个";
const LONG_NAME = "交换机的叫法最多 64 个字";
const TWICE = "这台交换机填了两次";
const TOO_MANY = "最多填 16 台交换机";
const NO_USER = "请填 SNMPv3 用户名（1 到 32 个英文字母、数字或符号），问管交换机的人要只读的那个";
const BAD_SECRET = "SNMPv3 的密码要填 8 到 64 个英文字母、数字或符号";
/** What an empty password field of a saved v3 list shows: the service keeps the password, never sends it back. */
export const SAVED_SECRET = "已保存";
const MAX_USER = 32;
const MIN_SECRET = 8;
const MAX_SECRET = 64;
const printableAscii = (text) => /^[\x20-\x7e]*$/.test(text);
const SAVED_NEEDS_SESSION = "交换机已保存。点“开始找线”，电脑点完名就会查插孔：只查找线时连着的设备。";
const UNSAVED = "改动还没保存：点“保存并查插孔”或按回车。";
const NOTHING_YET = "填好交换机，点“保存并查插孔”。找线时也会自动查。";
const NEEDS_SESSION = "还没开始找线：点“开始找线”后，会查找到的每台设备插在哪。";
const RETYPE_FOR_NEW = "新加的交换机也用这个 SNMPv3 用户：密码只存在已保存的那几台上，请再填一次密码，然后点“保存并查插孔”。";
const OWN_NAME_TOO_LONG = "交换机自己报的名字太长，没法当标签用，先用它的 IP。";

/** A private address written canonically, or false. */
const address = (text) => isPrivateIP(text);

/** Code points, as the service counts a name's length. */
const chars = (text) => [...String(text ?? "")].length;

/** Whether a text may stand as a label's switch name: not blank, no control characters, short enough. */
export const fitsLabel = (text, max = MAX_NAME_CHARS) =>
    typeof text === "string" && text.trim() !== "" && chars(text) <= max && !/[\u0000-\u001f\u007f]/.test(text);

/**
 * The v3 members every switch of a v3 list gets, from the form's v3 fields
 * ({user, auth, authPassword, priv, privPassword} as typed), or { error }.
 * A password left empty is left out: the service keeps the saved one while
 * the user and protocols stay (and says so when they do not).
 */
export function readV3Fields(fields) {
    const user = String(fields.user ?? "");
    if (!user || user.length > MAX_USER || !printableAscii(user)) return { error: NO_USER };
    const v3 = { version: 3, user, auth: fields.auth, priv: fields.priv };
    for (const key of fields.priv === "none" ? ["authPassword"] : ["authPassword", "privPassword"]) {
        const secret = String(fields[key] ?? "");
        if (!secret) continue;
        if (secret.length < MIN_SECRET || secret.length > MAX_SECRET || !printableAscii(secret)) return { error: BAD_SECRET };
        v3[key] = secret;
    }
    return { v3 };
}

/**
 * The switch list from the form's rows ({address, community, name} as typed).
 * A row's empty community takes `defaultCommunity`; a row left wholly empty
 * is no switch. With `v3` (readV3Fields' members) every switch is read with
 * SNMPv3 as that user and the communities are not asked for. Returns
 * { switches } or { error } naming the row's address.
 */
export function readSwitchForm(rows, defaultCommunity, v3 = null) {
    const switches = [];
    const seen = new Set();
    const fallback = String(defaultCommunity ?? "").trim();
    for (const row of rows) {
        const ip = String(row.address ?? "").trim();
        const community = String(row.community ?? "").trim() || fallback;
        const name = String(row.name ?? "").trim();
        if (!ip) {
            if ((!v3 && String(row.community ?? "").trim()) || name) return { error: NO_ADDRESS };
            continue;
        }
        if (!address(ip)) return { error: `${BAD_SWITCH}（${ip}）` };
        if (!v3 && !community) return { error: `${NO_COMMUNITY}（${ip}）` };
        if (chars(name) > MAX_NAME_CHARS) return { error: `${LONG_NAME}（${ip}）` };
        if (seen.has(ip)) return { error: `${TWICE}（${ip}）` };
        seen.add(ip);
        const access = v3 ? { ...v3 } : { community };
        switches.push(name ? { address: ip, ...access, name } : { address: ip, ...access });
    }
    if (switches.length > MAX_SWITCHES) return { error: TOO_MANY };
    return { switches };
}

/**
 * Two switch lists say the same: same switches, communities or v3 users and
 * protocols, and names, in the same order; a password typed always differs
 * (the kept list never holds one).
 */
export const sameList = (a, b) =>
    a.length === b.length && a.every((s, i) =>
        s.address === b[i].address && s.community === b[i].community && (s.name ?? "") === (b[i].name ?? "") &&
        (s.version ?? 2) === (b[i].version ?? 2) && s.user === b[i].user && s.auth === b[i].auth && s.priv === b[i].priv &&
        !s.authPassword && !b[i].authPassword && !s.privPassword && !b[i].privPassword);

// Interfaces whose number is no jack on the front panel: aggregates, VLAN
// interfaces, tunnels, the switch's own management port and the like.
const NOT_A_JACK = /^(?:vlan|vl|po|port-?channel|bridge-aggregation|bagg|lag|ae|trk|trunk|tunnel|tu|loopback|lo|null|mgmt|me|cpu|eth-trunk|vif|br)(?=$|[\s\d/:-])/i;
// A word (maybe none), then numbers joined by "/", ":" or "-": Gi1/0/8, GigabitEthernet0/0/47, ge-0/0/3, port 5, 1:5.
const JACK = /^([a-z][a-z .-]*?)?[ -]?(\d{1,4}(?:[/:-]\d{1,4})*)$/i;

/**
 * The front panel's number of a port as the crew writes it on a label ("08";
 * "2/08" on a stack's second member), from the switch's name for the port;
 * "" when the name has no plain number.
 */
export function panelNumber(portName) {
    const name = String(portName ?? "").trim();
    if (NOT_A_JACK.test(name)) return "";
    const match = JACK.exec(name);
    if (!match) return "";
    const numbers = match[2].split(/[/:-]/).map(Number);
    const last = numbers.at(-1);
    if (!Number.isInteger(last) || last < 1 || last > 999) return "";
    const jack = String(last).padStart(PANEL_DIGITS, "0");
    // A stack's members beyond the first repeat the jacks of the first: "Gi2/0/8" is member 2's 08.
    return numbers.length === 3 && numbers[0] >= 2 ? `${numbers[0]}/${jack}` : jack;
}

/**
 * A found port in the crew's words, from the service's answer for one address
 * and the switch list: `sw` (the crew's name, else the switch's own when it
 * fits a label, else its address), `port` (the panel number, else the port's
 * own name when it fits), `own` (the switch's own words, shown beside), and
 * the found port's marks.
 */
export function crewPort(found, list) {
    const listed = list.find((s) => s.address === found.switch);
    const ownName = found.name || found.switch;
    const sw = listed?.name || (fitsLabel(found.name) ? found.name : found.switch);
    const jack = panelNumber(found.port);
    const port = jack || (fitsLabel(found.port, MAX_PORT_CHARS) ? found.port : "");
    const vlan = Number.isInteger(found.vlan) ? found.vlan : null;
    return {
        switch: found.switch,
        sw,
        port,
        own: `${ownName} · ${found.port}`,
        ownNameTooLong: !listed?.name && !!found.name && !fitsLabel(found.name),
        shared: !!found.shared,
        vlan,
        behind: found.behind && typeof found.behind === "object" ? found.behind : null,
        sameMacAs: Array.isArray(found.sameMacAs) ? found.sameMacAs : [],
        since: found.since ?? 0,
    };
}

/** The short text of a found port: the crew's name and jack, the VLAN when known. */
export const crewCaption = (port) => `${port.sw} · ${port.port || "?"}${port.vlan !== null ? ` · VLAN ${port.vlan}` : ""}`;

/** The tag dialog's status line for a found port. */
export function foundStatus(port) {
    const head = port.shared || port.sameMacAs.length
        ? "交换机查到了，但这个口接了好几台，最好拔线确认一下再保存："
        : "交换机上查到的，核对无误再保存：";
    const own = port.own !== `${port.sw} · ${port.port}` ? `（交换机上叫 ${port.own}）` : "";
    return head + crewCaption(port) + own + (port.ownNameTooLong ? OWN_NAME_TOO_LONG : "");
}

const sameWords = (a, b) => String(a ?? "").replace(/\s+/g, "").toLowerCase() === String(b ?? "").replace(/\s+/g, "").toLowerCase();
const sameJack = (a, b) => {
    const strip = (t) => String(t ?? "").trim().replace(/^0+(?=\d)/, "").toLowerCase();
    return strip(a) === strip(b);
};

/**
 * Whether a label and the port a switch found for its address disagree: the
 * switch is none of the crew's name, the switch's own name or its address, or
 * the jack is neither the panel number nor the port's own name. A shared port
 * proves nothing and never disagrees.
 */
export function disagrees(label, port, found) {
    if (!label || !port || port.shared || port.sameMacAs.length) return false;
    const switchAgrees = [port.sw, found.name, found.switch].some((n) => n && sameWords(label.sw, n));
    const jackAgrees = [port.port, found.port].some((p) => p && sameJack(label.port, p));
    return !(switchAgrees && jackAgrees);
}

/**
 * The found ports of a new answer, with each port of the previous answer kept
 * where its switch failed this time (marked with the time it was found).
 */
export function keepLastGood(previous, next) {
    const failed = new Set((next.problems ?? []).map((p) => p.switch));
    const ports = { ...(next.ports ?? {}) };
    for (const [ip, port] of Object.entries(previous.ports ?? {})) {
        if (Object.hasOwn(ports, ip) || !failed.has(port.switch)) continue;
        ports[ip] = { ...port, since: port.since || previous.at };
    }
    return { ...next, ports };
}

/** Problems with the same message on one line: [{ message, switches }] in the order first met. */
export function groupProblems(problems) {
    const groups = new Map();
    for (const { switch: sw, message } of problems ?? []) {
        if (!groups.has(message)) groups.set(message, { message, switches: [] });
        groups.get(message).switches.push(sw);
    }
    return [...groups.values()];
}

/**
 * What the section says about the last lookup, never a bare "0 台": `listed`
 * is the number of switches kept, `running` whether a session runs.
 */
export function lookupNote(answer, { listed = 1, running = true } = {}) {
    if (answer.busy) return "正在查交换机……";
    if (!listed) return NOTHING_YET;
    if (!answer.at) return running ? "交换机已保存，找线时会自动查。" : NEEDS_SESSION;
    const found = Object.keys(answer.ports ?? {}).length;
    const head = `${clock(answer.at)} 查过，${found} 台设备查到了插孔。`;
    if (found) return head;
    const failed = new Set((answer.problems ?? []).map((p) => p.switch)).size;
    if (!running) return head + "没在找线：只查找线时连着的设备，先点“开始找线”。";
    if (failed >= listed) return head + "交换机都没查成，原因在下面。";
    return head + "交换机上没有这些设备：它们可能接在没填的交换机上。";
}

/** The section's summary, read once by a screen reader: the count, and how many did not answer. */
export function summaryText(listed, answer) {
    const failed = new Set((answer.problems ?? []).map((p) => p.switch)).size;
    return `交换机查插孔（${listed} 台）` + (failed ? `，${failed} 台没查成` : "");
}

const blankRow = () => ({ address: "", community: "", name: "" });

/**
 * Mounts the section. `running()` tells whether a session runs; `changed()` is
 * called when the found ports change. Returns `portOf(ip)` (the found port in
 * the crew's words, or null), `rawOf(ip)`, `follow()` and `addSwitch(address,
 * community)` for a switch found behind another.
 */
export function mountSwitches({ running, changed }) {
    let answer = { at: 0, busy: false, ports: {}, problems: [] };
    let kept = [];                 // the list as the service keeps it
    let rows = [blankRow()];       // the form's rows as typed
    let shownPorts = "";
    let shownProblems = "";
    let announced = new Set();
    let timer = 0;

    const note = (text) => {
        if ($("switchNote").textContent !== text) $("switchNote").textContent = text;
    };

    function rowMarkup(row, i) {
        const n = i + 1;
        const field = (name, value, label, extra = "") =>
            `<input data-row="${i}" data-field="${name}" value="${esc(value)}" aria-label="${label}" ${extra} spellcheck="false" autocomplete="off">`;
        return `<div class="switchRow">` +
            field("address", row.address, `第 ${n} 台交换机的 IP`, `class="ip" inputmode="decimal" placeholder="192.168.1.2"`) +
            field("community", row.community, `第 ${n} 台的团体名`,
                `type="${$("showCommunity").checked ? "text" : "password"}" maxlength="64" placeholder="同默认"`) +
            field("name", row.name, `第 ${n} 台你们叫它什么`, `maxlength="64" placeholder="比如 A柜2号机"`) +
            `</div>`;
    }

    /** The rows with one empty row at the end to type the next switch into. */
    function paintRows() {
        while (rows.length > 1 && Object.values(rows.at(-1)).every((v) => !v) && Object.values(rows.at(-2)).every((v) => !v)) rows.pop();
        if (rows.length < MAX_SWITCHES && Object.values(rows.at(-1)).some((v) => v)) rows.push(blankRow());
        $("switchRows").innerHTML = rows.map(rowMarkup).join("");
    }

    /** v3's members for every switch when the list is v3, or { v3: null }; { error } when the v3 fields are wrong. */
    function v3Form() {
        if (!$("snmpV3").checked) return { v3: null };
        return readV3Fields({
            user: $("v3User").value, auth: $("v3Auth").value, authPassword: $("v3AuthPassword").value,
            priv: $("v3Priv").value, privPassword: $("v3PrivPassword").value,
        });
    }

    function readForm() {
        const v3 = v3Form();
        return v3.error ? v3 : readSwitchForm(rows, $("switchCommunity").value, v3.v3);
    }

    /** The v2c or v3 fields, as the list's choice says. */
    function paintVersion() {
        const v3 = $("snmpV3").checked;
        $("switchForm").classList.toggle("v3", v3);
        $("v3Fields").hidden = !v3;
        $("v3PrivPassword").disabled = $("v3Priv").value === "none";
    }

    function paintDirty() {
        const form = readForm();
        const differs = form.error ? true : !sameList(form.switches, kept);
        $("switchUnsaved").textContent = differs ? UNSAVED : "";
        $("switchUnsaved").hidden = !differs;
    }

    function paintSummary() {
        $("switchSummary").textContent = summaryText(kept.length, answer);
    }

    function paintProblems() {
        const groups = groupProblems(answer.problems);
        const markup = groups.map(({ message, switches }) => {
            const list = switches.map((s) => `<span class="ip">${esc(s)}</span>`).join("、");
            if (switches.length === 1) return `<li>${list}：${esc(message)}</li>`;
            return `<li><details><summary>${switches.length} 台交换机：${esc(message)}</summary>${list}</details></li>`;
        }).join("") + behindMarkup() + sameMacMarkup();
        const key = markup + answer.busy;
        if (key !== shownProblems) {
            shownProblems = key;
            $("switchProblems").innerHTML = markup;
        }
        $("switchProblems").hidden = !markup;
        // While a new lookup runs, the last one's problems stay, marked as the last one's.
        $("switchProblems").classList.toggle("stale", answer.busy);
        $("switchProblemsHead").hidden = !markup || !answer.busy;
        // New problems are told once, politely; the ones already told are not.
        const now = new Set((answer.problems ?? []).map((p) => `${p.switch}|${p.message}`));
        const fresh = [...now].filter((p) => !announced.has(p));
        if (!answer.busy && fresh.length) {
            $("switchAnnounce").textContent = `${new Set(fresh.map((p) => p.split("|")[0])).size} 台交换机没查成，原因在交换机一栏。`;
        }
        if (!answer.busy) announced = now;
    }

    /** The switches seen behind an uplink that are not in the list, each with its one-click add. */
    function behindMarkup() {
        const seen = new Map();
        for (const port of Object.values(answer.ports ?? {})) {
            const b = port.behind;
            if (!b || !b.name) continue;
            const key = b.address || b.name;
            if (!seen.has(key)) seen.set(key, { ...b, via: port.switch });
        }
        return [...seen.values()].map((b) => `<li class="behind">后面还有一台交换机：${esc(b.name)}` +
            (b.address ? `（<span class="ip">${esc(b.address)}</span>）` : "") +
            (b.address && address(b.address) && !kept.some((s) => s.address === b.address)
                ? ` <button class="linkBtn" type="button" data-add-switch="${esc(b.address)}" data-via="${esc(b.via)}"` +
                  ` aria-label="把 ${esc(b.address)} 加进交换机列表">加进列表并查</button>`
                : "") + `</li>`).join("");
    }

    function sameMacMarkup() {
        const lines = Object.entries(answer.ports ?? {})
            .filter(([, port]) => Array.isArray(port.sameMacAs) && port.sameMacAs.length)
            .map(([ip, port]) => `<li class="sameMac"><span class="ip">${esc(ip)}</span> 和 ` +
                `${port.sameMacAs.map((a) => `<span class="ip">${esc(a)}</span>`).join("、")} 是同一个 MAC，插孔要拔线确认</li>`);
        return lines.join("");
    }

    function paint() {
        note(lookupNote(answer, { listed: kept.length, running: running() }));
        $("lookUpPorts").disabled = answer.busy;
        paintSummary();
        paintProblems();
        const key = JSON.stringify([answer.ports ?? {}, kept]);
        if (key !== shownPorts) {
            shownPorts = key;
            changed();
        }
    }

    function schedule() {
        clearTimeout(timer);
        if (answer.busy || running()) timer = setTimeout(() => follow(), answer.busy ? BUSY_MS : FOLLOW_MS);
    }

    function take(next) {
        answer = keepLastGood(answer, next);
        paint();
        schedule();
    }

    /** Reads the last lookup again; keeps following while one runs or a session runs. */
    async function follow() {
        try {
            take(await request("/api/ports"));
        } catch {
            schedule();  // the strip already says when the service is gone
        }
    }

    function keep(list) {
        kept = list;
        rows = list.map((s) => ({ address: s.address, community: s.community ?? "", name: s.name ?? "" }));
        // A v3 list's user and protocols come back; its passwords never do.
        const v3 = list.find((s) => s.version === 3);
        $(v3 ? "snmpV3" : "snmpV2").checked = true;
        if (v3) {
            $("v3User").value = v3.user;
            $("v3Auth").value = v3.auth;
            $("v3Priv").value = v3.priv;
        }
        for (const id of ["v3AuthPassword", "v3PrivPassword"]) {
            $(id).value = "";
            $(id).placeholder = v3 && (id === "v3AuthPassword" || v3.priv !== "none") ? SAVED_SECRET : "";
        }
        paintVersion();
        rows.push(blankRow());
        paintRows();
        paintDirty();
        paint();
    }

    async function load() {
        try {
            keep((await request("/api/switches")).switches ?? []);
        } catch {
            // the form stays empty; a save later says what is wrong
        }
    }

    /** The one action: saves what the form shows when it differs, then looks up. */
    async function saveAndLookUp(event) {
        event?.preventDefault();
        const form = readForm();
        if (form.error) return errorAt("switchError", form.error);
        errorAt("switchError");
        $("lookUpPorts").disabled = true;
        try {
            if (!sameList(form.switches, kept)) keep((await localPost("switches", { switches: form.switches })).switches ?? []);
            if (!kept.length) return paint();
            if (!running()) {
                toast(SAVED_NEEDS_SESSION);
                return paint();
            }
            take(await localPost("ports", {}));
        } catch (err) {
            errorAt("switchError", err.message);
        } finally {
            $("lookUpPorts").disabled = answer.busy;
        }
    }

    /**
     * A switch found behind another, added with the community of the switch it
     * was seen behind. A v3 list's passwords are kept per switch and never come
     * back to the page: a new switch waits for them to be typed once more.
     */
    function addSwitch(ip, via) {
        if (rows.some((r) => r.address === ip)) return;
        const community = kept.find((s) => s.address === via)?.community ?? "";
        const empty = rows.findIndex((r) => !r.address && !r.community && !r.name);
        const row = { address: ip, community, name: "" };
        if (empty >= 0) rows[empty] = row;
        else rows.push(row);
        paintRows();
        $("switchDetails").open = true;
        if ($("snmpV3").checked && !$("v3AuthPassword").value) {
            paintDirty();
            errorAt("switchError", RETYPE_FOR_NEW);
            $("v3AuthPassword").focus();
            return;
        }
        saveAndLookUp();
    }

    function typed(event) {
        const input = event.target.closest("input[data-row]");
        if (!input) return;
        rows[Number(input.dataset.row)][input.dataset.field] = input.value;
        const last = Number(input.dataset.row) === rows.length - 1;
        // A new empty row appears once the last one holds something; the field typed into keeps its focus.
        if (last && input.value && rows.length < MAX_SWITCHES) {
            rows.push(blankRow());
            $("switchRows").insertAdjacentHTML("beforeend", rowMarkup(rows.at(-1), rows.length - 1));
        }
        paintDirty();
    }

    function showCommunities() {
        const type = $("showCommunity").checked ? "text" : "password";
        for (const input of document.querySelectorAll("#switchRows input[data-field=community], #switchCommunity")) input.type = type;
    }

    $("switchForm").addEventListener("submit", saveAndLookUp);
    $("switchRows").addEventListener("input", typed);
    $("switchCommunity").addEventListener("input", paintDirty);
    for (const id of ["snmpV2", "snmpV3", "v3Auth", "v3Priv"]) {
        $(id).addEventListener("change", () => {
            paintVersion();
            paintDirty();
        });
    }
    for (const id of ["v3User", "v3AuthPassword", "v3PrivPassword"]) $(id).addEventListener("input", paintDirty);
    $("showCommunity").addEventListener("change", showCommunities);
    $("switchProblems").addEventListener("click", (event) => {
        const button = event.target.closest("button[data-add-switch]");
        if (button) addSwitch(button.dataset.addSwitch, button.dataset.via);
    });
    // The section stays as the crew left it across reloads: problems are not hidden behind a closed section.
    $("switchDetails").open = stored(storageKeys.switchesOpen, false) === true;
    $("switchDetails").addEventListener("toggle", () => save(storageKeys.switchesOpen, $("switchDetails").open));
    paintRows();
    paintVersion();
    paint();
    load();
    follow();

    return {
        portOf: (ip) => (Object.hasOwn(answer.ports ?? {}, ip) ? crewPort(answer.ports[ip], kept) : null),
        rawOf: (ip) => (Object.hasOwn(answer.ports ?? {}, ip) ? answer.ports[ip] : null),
        addSwitch,
        follow,
    };
}
