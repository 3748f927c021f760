// The live field view: the status strip, the device table and the event list,
// painted from the service's state as last seen. What the strip says is a pure
// function of that state (exported for tests without a page); the table and
// the list are rebuilt only when what they show has changed. Mounted once.
import { $, local, esc, clock, empty, errorAt, matchesQuery, queryOf, throwAwayDialog } from "./common.js";
import { rowOf } from "./rows.js";
import { rememberFocus } from "./focus.js";
import { crewCaption, disagrees } from "./switches.js";

/** First three addresses, then " 等 n 台" when there are more. */
export function ipsCaption(ips) {
    const head = ips.slice(0, 3).join("、");
    return ips.length > 3 ? `${head} 等 ${ips.length} 台` : head;
}

/** The state of the service as the page knows it before the first answer. */
export const NO_STATE = Object.freeze({
    session: 0, runID: "", running: false, ready: false, devices: [], events: [], problem: "", lastRound: 0,
});

function statusText(snap, lost, started) {
    if (lost) return "电脑上的找线工具断开了";
    if (!started) return "还没开始找";
    if (!snap.running) return "已停下，下面是上次的结果";
    return snap.ready ? "正在盯着网线" : "正在点名，先别拔线";
}

function guidance(snap, lost, started, online, offline, onLocalPage) {
    if (lost) return "重新打开“启动Vantoor”。连上后就能继续看。";
    if (!started) {
        return onLocalPage ? "先点“开始找线”，看到“可以拔一根线了”再动手。" : "先在工地电脑打开工具，才能看到哪些摄像机连着。";
    }
    if (!snap.running) return "现在看到的是上次查的结果。再点“开始找线”，会从头查一遍。";
    if (!snap.ready) return "先让所有线都插着，等电脑把每个 IP 查一遍。";
    if (!online && !offline) {
        return "一个 IP 都没找到。先看电脑有没有接到监控交换机，再核对 IP 是否填对。摄像机开着还查不到，就点“换个查法”。";
    }
    if (offline) return "把刚拔的线插回原孔。等屏幕提示“又连上了”，再拔下一根。";
    return "可以拔一根线了。看屏幕弹出哪个 IP，再把线插回原孔。";
}

/**
 * What the strip shows for a state: the four counters ("—" before any
 * session), the status, the time stamp, the guidance and the error line.
 * `lost` is true while the service does not answer.
 */
export function stripView(snap, lost, onLocalPage = local) {
    const started = snap.session !== 0;
    const devices = snap.devices;
    const count = (test) => devices.filter(test).length;
    const online = count((d) => d.state === "online");
    const offline = count((d) => d.state === "offline");
    const unknown = count((d) => d.state === "unknown" && d.checked);
    const checked = count((d) => d.checked);
    const shown = (n) => (started ? String(n) : "—");
    return {
        total: shown(devices.length),
        online: shown(online),
        offline: shown(offline),
        unknown: shown(unknown),
        hasLoss: started && offline > 0,
        live: snap.running && !lost,
        status: statusText(snap, lost, started),
        stamp: snap.running && !snap.ready
            ? `已查 ${checked} / ${devices.length}`
            : snap.lastRound ? "上次检查 " + clock(snap.lastRound) : "还没开始",
        guidance: guidance(snap, lost, started, online, offline, onLocalPage),
        problem: lost ? "网页和找线工具断开了。下面显示的是刚才的结果。" : snap.problem || "",
    };
}

const CHIPS = { online: "连着", offline: "掉线" };

/** The small lines under a device's port: what a switch found that the crew should know. */
function notesOf(port) {
    const notes = [];
    if (port.behind?.name) notes.push(`后面还有一台交换机：${port.behind.name}`);
    if (port.sameMacAs.length) notes.push(`和 ${port.sameMacAs.join("、")} 是同一个 MAC，拔线确认`);
    return notes.map((n) => `<small class="whereNote">${esc(n)}</small>`).join("");
}

/**
 * The table's "交换机 / 插孔号" cell: the label (with a second line where the
 * switch says otherwise), else the port a switch found, marked "查到" before it.
 */
export function whereCell(label, port, raw) {
    if (label) {
        const against = port && disagrees(label, port, raw)
            ? `<small class="whereNote disagree">交换机查到 ${esc(crewCaption(port))}</small>`
            : "";
        return `<span class="where">${esc(label.sw)} / ${esc(label.port)}</span>${against}`;
    }
    if (!port) return "—";
    const shared = port.shared || port.sameMacAs.length;
    const since = port.since ? `（${clock(port.since)} 查到的）` : "";
    return `<span class="where found" title="交换机上叫 ${esc(port.own)}">` +
        `<span class="foundMark${shared ? " shared" : ""}">${shared ? "查到·多台" : "查到"}</span>` +
        `${esc(crewCaption(port))}${esc(since)}</span>${notesOf(port)}`;
}

function deviceRow(device, rows, portOf, rawOf) {
    const ip = esc(device.ip);
    const label = rowOf(rows, device.ip);
    const chip = CHIPS[device.state] ?? (device.checked ? "没找到" : "还没查");
    const caption = label ? "改一下" : "记这根线";
    const action = device.state === "unknown"
        ? "—"
        : `<button class="linkBtn" type="button" data-tag="${ip}" aria-label="${caption} ${ip}">${caption}</button>`;
    return `<tr><td class="ip">${ip}</td><td><span class="statuschip ${esc(device.state)}">${chip}</span></td>` +
        `<td>${whereCell(label, portOf(device.ip), rawOf(device.ip))}</td><td>${action}</td></tr>`;
}

/**
 * Mounts the strip, the device table and the event list. `store` gives the
 * labels beside the devices, `book` the tag dialog; `alerts` shows a drop
 * again; `portOf(ip)` is the port a switch found in the crew's words and
 * `rawOf(ip)` as the service said it, or null; `rendered()` runs after the
 * table is rebuilt. Returns `paint(snap, lost)`, `renderDevices` (for a
 * changed book or ports) and `devices()`.
 */
export function mountField({ store, book, alerts, portOf = () => null, rawOf = () => null, rendered = () => {} }) {
    let snap = NO_STATE;
    let shownTable = "";
    let shownEvents = "";

    function paintStrip(lost) {
        const view = stripView(snap, lost);
        $("totalCount").textContent = view.total;
        $("onlineCount").textContent = view.online;
        $("offlineCount").textContent = view.offline;
        $("unknownCount").textContent = view.unknown;
        $("offlineCount").classList.toggle("hasLoss", view.hasLoss);
        $("signal").classList.toggle("live", view.live);
        // Lost must not look like "all quiet": the strip changes and stays in view.
        $("strip").classList.toggle("lost", lost);
        $("statusText").textContent = view.status;
        $("stamp").textContent = view.stamp;
        $("guidance").textContent = view.guidance;
        errorAt("probeError", view.problem);
    }

    function renderDevices() {
        const devices = snap.devices;
        const filter = $("deviceFilter").value;
        const query = queryOf($("search"));
        const rows = store.rows();
        const admitted = (d) => {
            if (filter === "all") return true;
            if (filter === "seen") return d.state !== "unknown";
            if (filter === "foundNew") return !rowOf(rows, d.ip) && !!portOf(d.ip);
            if (filter === "disagree") return disagrees(rowOf(rows, d.ip), portOf(d.ip), rawOf(d.ip));
            return d.state === filter;
        };
        const matches = (d) => {
            const label = rowOf(rows, d.ip) ?? {};
            const found = portOf(d.ip) ?? {};
            return matchesQuery(query, [d.ip, label.sw, label.port, label.note, found.sw, found.port, found.own]);
        };
        const visible = devices.filter((d) => admitted(d) && matches(d));
        $("deviceMeta").textContent = devices.length ? `${visible.length} 台` : "";
        if (!visible.length) {
            $("devices").innerHTML = devices.length
                ? empty("这里还没找到设备", "换一下上面的选项，或核对输入的 IP。")
                : empty("这里会显示找到的 IP", "把电脑接到监控交换机，点“开始找线”。");
        } else {
            $("devices").innerHTML =
                `<div class="scrolltable"><table class="deviceTable"><thead><tr><th>设备 IP</th><th>现在怎样</th>` +
                `<th>交换机 / 插孔号</th><th>做什么</th></tr></thead><tbody>` +
                visible.map((d) => deviceRow(d, rows, portOf, rawOf)).join("") + `</tbody></table></div>`;
        }
        rendered();
    }

    function renderEvents() {
        const events = snap.events;
        $("eventCount").textContent = events.length ? `${events.length} 条` : "";
        if (!events.length) {
            $("events").innerHTML = empty("还没发现有线拔掉", "哪台掉了、哪台又连上了，这里都会记下时间。");
            return;
        }
        $("events").innerHTML = `<ul class="eventsList">` + [...events].reverse().map((ev) =>
            `<li class="evt"><div><b>${ev.kind === "down" ? "掉线了" : "又连上了"}</b> · ${ev.ips.length} 台` +
            ` <span class="meta">${esc(clock(ev.at))}</span></div>` +
            `<button class="linkBtn ip" type="button" data-event="${esc(ev.id)}">${esc(ipsCaption(ev.ips))}</button></li>`,
        ).join("") + `</ul>`;
    }

    /** Paints everything for a state; the lists only when what they show has changed. */
    function paint(next, lost) {
        snap = next;
        paintStrip(lost);
        const run = `${snap.session}.${snap.runID}|`;
        const tableKey = run + snap.devices.map((d) => d.state + (d.checked ? 1 : 0)).join("");
        if (tableKey !== shownTable) {
            shownTable = tableKey;
            renderDevices();
        }
        const eventsKey = run + (snap.events.at(-1)?.id ?? "none");
        if (eventsKey !== shownEvents) {
            shownEvents = eventsKey;
            renderEvents();
        }
    }

    /** Several addresses that came back together. */
    function showReturned(ev) {
        throwAwayDialog("这些 IP 又连上了",
            `<div class="dialogbody"><h2>这些 IP 又连上了</h2><p class="note">${esc(clock(ev.at))}</p>` +
            `<div class="alertIPs">${ev.ips.map((ip) => `<div class="ip">${esc(ip)}</div>`).join("")}</div>` +
            `<div class="buttons"><button class="btn" type="button">关闭</button></div></div>`, {
                onClick: (event, dialog) => {
                    if (event.target.closest("button")) dialog.close();
                },
                onClose: alerts.next,
            });
    }

    function eventClicked(event) {
        const button = event.target.closest("button[data-event]");
        if (!button) return;
        const ev = snap.events.find((e) => String(e.id) === button.dataset.event);
        if (!ev) return;
        if (ev.kind === "down") {
            alerts.show(ev);
        } else if (ev.ips.length === 1) {
            rememberFocus(ev.ips[0]);
            book.showTag(ev.ips[0], `这个 IP 在 ${clock(ev.at)} 又连上了。`);
        } else {
            showReturned(ev);
        }
    }

    $("deviceFilter").addEventListener("change", renderDevices);
    $("search").addEventListener("input", renderDevices);
    $("devices").addEventListener("click", (event) => {
        const button = event.target.closest("button[data-tag]");
        if (!button) return;
        const ip = button.dataset.tag;
        rememberFocus(ip);
        book.showTag(ip);
    });
    $("events").addEventListener("click", eventClicked);

    return { paint, renderDevices, devices: () => snap.devices };
}
