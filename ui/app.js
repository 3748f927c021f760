// Entry module: the site panel (plan form, run control, live status, device and
// event lists, tabs, hand-off from the online entry page) and the drop alerts
// with their chimes. The pure rules (plan check, alert merging) are exported so
// they can be tested without a page; everything else starts only in a document.
import {
    $, local, esc, orderIP, clock, empty, errorAt, stored, save, toast, request, localPost, isIP, ipNumber,
    parseList, storageKeys,
} from "./common.js";
import { initBook } from "./book.js";

const MAX_TARGETS = 512;
const MAX_LIST_FILE_BYTES = 131072;
const LIST_ERROR_ENTRY_CHARS = 60;
const POLL_INTERVAL_MS = 500;
const POLL_TIMEOUT_MS = 3500;
const PHONE_WIDTH = 650;
/** Drops at most this far apart, with no return in between, make one alert. */
export const MERGE_WINDOW_MS = 3000;

const DEFAULT_START = "192.168.177.11";
const DEFAULT_END = "192.168.177.180";
const DEFAULT_PORT = 554;
const LOCAL_PAGE = "http://127.0.0.1:17671/";
const HANDOFF_PREFIX = "#config=";

const BAD_RANGE_ADDRESS = "请照摄像机的 IP 填四组数字，中间用点隔开，比如 192.168.177.11。只查工地内网的 IP。";
const RANGE_BACKWARDS = "开头的 IP 要放小号，结尾放大号。";
const BAD_LIST_ENTRY = "这个 IP 填错了，或不属于内网：";
const EMPTY_LIST = "先粘贴要找的 IP，也可以选一个每行写一个 IP 的文件。";
const TOO_MANY = "一次最多查 512 个 IP，请分两次查。";
const BAD_PORT = "请照摄像机设置填服务端口号，只能填 1 到 65535 的整数。";
const FILE_TOO_BIG = "文件太大了。把要查的 IP 直接粘贴进来，一次最多 512 个。";
const HANDOFF_UNREADABLE = "带过来的 IP 没认出来，请在这里重新填。";
const UP_TOAST = "又连上了：";

const SOUND_ON_NOTE = "几台一起掉线，只提醒一次。";
const SOUND_OFF_NOTE = "声音已关。掉线时，屏幕照样会弹出 IP。";
const PRESS_TEST_NOTE = "点一下“听一下”，让这个页面可以响铃。";
const TEST_AT_ZERO = "现在音量是 0。把音量往右拉，再听一下。";
const TEST_SWITCH_ON = "掉线时就响这个声音。";
const TEST_SWITCH_OFF = "试听结束。响铃开关还关着，掉线时只弹窗。";
const NO_SOUND = "没能放出声音。看看电脑或浏览器是不是静音了。";

const GROUP_HINT = "可能拔的是两台交换机之间的线，或电脑自己的网线。先插回原孔，等大家都连上，再试一根。";
const RESTORED_HINT = "这个 IP 又连上了。看看线插在哪台交换机的几号孔，把它记下来。";
const NOT_RESTORED_HINT = "把刚拔的线插回原孔。等这里显示“又连上了”，再记插孔号。";
const TAG_RESTORED = "它又连上了。记下刚才动的是哪台交换机、哪个孔。";
const TAG_NOT_RESTORED = "它还没连上。先把原线插回去，确认是这台再记。";

// Notes of each chime: [offset s, frequency Hz, duration s].
const TONES = {
    double: [[0, 740, 0.17], [0.27, 960, 0.22]],
    triple: [[0, 740, 0.12], [0.19, 880, 0.12], [0.38, 990, 0.15]],
    long: [[0, 760, 0.65]],
};
const DEFAULT_TONE = "double";
const DEFAULT_VOLUME = 65;
const NOTE_LEAD_S = 0.015;
const NOTE_ATTACK_S = 0.015;
const NOTE_RELEASE_S = 0.04;
const NOTE_TAIL_S = 0.02;
const PEAK_GAIN = 0.27;

const isTone = (tone) => typeof tone === "string" && Object.hasOwn(TONES, tone);

/** First three addresses, then " 等 n 台" when there are more. */
export function ipsCaption(ips) {
    const head = ips.slice(0, 3).join("、");
    return ips.length > 3 ? `${head} 等 ${ips.length} 台` : head;
}

/**
 * Checks a plan the way the service will, with messages for the form.
 * Returns the number of addresses it covers; throws an Error with the user's message.
 */
export function check(c) {
    let count;
    if (c.mode === "range") {
        if (!isIP(c.start) || !isIP(c.end)) throw new Error(BAD_RANGE_ADDRESS);
        count = ipNumber(c.end) - ipNumber(c.start) + 1;
        if (count < 1) throw new Error(RANGE_BACKWARDS);
    } else {
        const ips = Array.isArray(c.ips) ? c.ips : [];
        const wrong = ips.find((ip) => !isIP(ip));
        if (wrong !== undefined) {
            throw new Error(BAD_LIST_ENTRY + Array.from(String(wrong)).slice(0, LIST_ERROR_ENTRY_CHARS).join(""));
        }
        count = ips.length;
        if (count === 0) throw new Error(EMPTY_LIST);
    }
    if (count > MAX_TARGETS) throw new Error(TOO_MANY);
    if (c.method === "tcp" && !(Number.isInteger(c.port) && c.port >= 1 && c.port <= 65535)) throw new Error(BAD_PORT);
    return count;
}

/**
 * Puts one drop into the alert queue ({waiting, shown}). The drop joins the
 * last queued alert (or the shown one when none waits) when it is at most
 * MERGE_WINDOW_MS later and no address of that alert came back in between;
 * `events` is the whole current event list. Returns the alert it joined, or
 * null when it was queued as a new alert.
 */
export function takeDrop(queue, drop, events) {
    const candidate = queue.waiting.at(-1) ?? queue.shown;
    const gap = candidate ? drop.at - candidate.at : -1;
    const near = gap >= 0 && gap <= MERGE_WINDOW_MS;
    const returned = near && events.some((ev) =>
        ev.kind === "up" && ev.at > candidate.at && ev.at <= drop.at && ev.ips.some((ip) => candidate.ips.includes(ip)));
    if (near && !returned) {
        candidate.ips = [...new Set([...candidate.ips, ...drop.ips])].sort(orderIP);
        candidate.at = drop.at;
        return candidate;
    }
    queue.waiting.push({ id: drop.id, kind: drop.kind, at: drop.at, ips: [...drop.ips] });
    return null;
}

if (globalThis.document) startPage();

function startPage() {
    // ---- page state ----
    let mode = "range";
    let snap = { session: 0, runID: "", running: false, ready: false, devices: [], events: [], problem: "", lastRound: 0 };
    let session = -1;
    let runID = "";
    let lastID = 0;
    let lost = false;
    let inflight = false;
    let starting = false;
    let dirtyForm = false;
    let lastTable = "";
    let lastEvents = "";
    let book = null;
    const alerts = { waiting: [], shown: null };
    let audio = null;

    // ---- sound ----

    function setAudio(v) {
        const prefs = v && typeof v === "object" ? v : {};
        $("music").checked = prefs.enabled !== false;
        $("tone").value = isTone(prefs.tone) ? prefs.tone : DEFAULT_TONE;
        $("volume").value = String(Number.isFinite(prefs.volume) ? prefs.volume : DEFAULT_VOLUME);
        $("volValue").textContent = $("volume").value + "%";
    }

    function audioSettings() {
        return { enabled: $("music").checked, tone: $("tone").value, volume: Number($("volume").value) };
    }

    /** Makes sure the page's audio context exists and runs; only ever called from a user action. */
    async function unlock() {
        try {
            const Context = globalThis.AudioContext ?? globalThis.webkitAudioContext;
            if (!Context) return false;
            audio ??= new Context();
            if (audio.state !== "running") await audio.resume();
            const runs = audio.state === "running";
            // The note asked for a press that has now happened.
            if (runs && $("soundNote").textContent === PRESS_TEST_NOTE) $("soundNote").textContent = SOUND_ON_NOTE;
            return runs;
        } catch {
            return false;
        } finally {
            soundWarning();
        }
    }

    /**
     * Autoplay rules let audio start only from a user's action. After a reload, or in a tab
     * where Start was not pressed, the first action anywhere on the page (a click on "知道了"
     * too) brings the chime back, so that drops do not stay silent with the switch on.
     */
    function unlockOnGesture() {
        if (!$("music").checked || audio?.state === "running") return;
        if (navigator.userActivation && !navigator.userActivation.isActive) return; // Escape and the like
        unlock();
    }

    /** While the switch is on and the page cannot sound, the strip says so where the user looks. */
    function soundWarning() {
        $("soundBlocked").hidden = !($("music").checked && snap.running && audio?.state !== "running");
    }

    /** Plays the chosen tone, scheduled on the audio clock. */
    function ring(test = false) {
        const prefs = audioSettings();
        if (!test && !prefs.enabled) return;
        if (!audio || audio.state !== "running") {
            if (!test) $("soundNote").textContent = PRESS_TEST_NOTE;
            return;
        }
        const peak = (PEAK_GAIN * prefs.volume) / 100;
        for (const [offset, frequency, duration] of TONES[isTone(prefs.tone) ? prefs.tone : DEFAULT_TONE]) {
            const t = audio.currentTime + offset + NOTE_LEAD_S;
            const oscillator = audio.createOscillator();
            oscillator.type = "sine";
            oscillator.frequency.value = frequency;
            const gain = audio.createGain();
            gain.gain.setValueAtTime(0, t);
            gain.gain.linearRampToValueAtTime(peak, t + NOTE_ATTACK_S);
            gain.gain.setValueAtTime(peak, t + duration - NOTE_RELEASE_S);
            gain.gain.linearRampToValueAtTime(0, t + duration);
            oscillator.connect(gain).connect(audio.destination);
            oscillator.start(t);
            oscillator.stop(t + duration + NOTE_TAIL_S);
        }
    }

    function soundChanged(event) {
        if (!["music", "tone", "volume"].includes(event.target.id)) return;
        const prefs = audioSettings();
        save(storageKeys.audio, prefs);
        $("volValue").textContent = $("volume").value + "%";
        $("soundNote").textContent = prefs.enabled ? SOUND_ON_NOTE : SOUND_OFF_NOTE;
        if (prefs.enabled) unlock();
        else soundWarning();
    }

    async function trySound() {
        if (!(await unlock())) {
            toast(NO_SOUND);
            return;
        }
        ring(true);
        const prefs = audioSettings();
        $("soundNote").textContent = prefs.volume === 0 ? TEST_AT_ZERO : prefs.enabled ? TEST_SWITCH_ON : TEST_SWITCH_OFF;
    }

    // ---- alerts ----

    const deviceState = (ip) => snap.devices.find((d) => d.ip === ip)?.state;

    function addAlert(ev) {
        const joined = takeDrop(alerts, ev, snap.events);
        if (!joined) ring();
        else if (joined === alerts.shown) paintAlert();
    }

    function nextAlert() {
        if (alerts.shown || !alerts.waiting.length || document.querySelector("dialog[open]")) return;
        alerts.shown = alerts.waiting.shift();
        paintAlert();
        openAlertDialog();
    }

    function openAlertDialog() {
        if ($("alertDialog").open) return;
        rememberFocus(alerts.shown.ips[0]);
        $("alertDialog").showModal();
    }

    function closeAlert() {
        alerts.shown = null;
        if ($("alertDialog").open) $("alertDialog").close();
    }

    function paintAlert() {
        const entry = alerts.shown;
        if (!entry) return;
        const group = entry.ips.length > 1;
        const restored = !group && deviceState(entry.ips[0]) === "online";
        $("alertTitle").textContent = group ? `${entry.ips.length} 个 IP 一起掉线了` : "这个 IP 掉线了";
        $("alertIPs").innerHTML = entry.ips
            .map((ip) => `<span class="${group ? "bigip multiip" : "bigip"}">${esc(ip)}</span>`)
            .join("");
        $("tagAlert").hidden = group;
        $("alertHint").textContent = group ? GROUP_HINT : restored ? RESTORED_HINT : NOT_RESTORED_HINT;
        // The camera's return must show at a glance, not only in the small hint.
        $("alertDialog").classList.toggle("restored", restored);
    }

    /** Shows one drop again (from the event list) without touching the queue. */
    function showDrop(ev) {
        alerts.shown = { ...ev, ips: [...ev.ips] };
        paintAlert();
        openAlertDialog();
    }

    function clearAlerts() {
        alerts.waiting.length = 0;
        closeAlert();
    }

    function tagShownAlert() {
        if (!alerts.shown) return;
        const ip = alerts.shown.ips[0];
        closeAlert();
        book.showTag(ip, deviceState(ip) === "online" ? TAG_RESTORED : TAG_NOT_RESTORED);
    }

    // ---- focus after the dialogs ----

    // Where focus goes back when a dialog closes and the browser has nowhere to put it
    // (the element focused before is gone, hidden, or was the page itself).
    let focusBack = { element: null, ip: "" };

    function rememberFocus(ip) {
        const element = document.activeElement;
        focusBack = { element: element && element !== document.body && !element.closest("dialog") ? element : null, ip };
    }

    const usable = (element) => element?.isConnected && !element.disabled && element.checkVisibility?.();

    /**
     * Once the alert and a tag dialog opened from it or from the lists are closed: the element
     * the user was at, else the row of the address just worked on, else the strip.
     */
    function returnFocus() {
        if (document.querySelector("dialog[open]")) return;
        const { element, ip } = focusBack;
        focusBack = { element: null, ip: "" };
        if (!element && !ip) return;
        if (document.activeElement && document.activeElement !== document.body) return;
        const row = ip && $("devices").querySelector(`button[data-tag="${CSS.escape(ip)}"]`);
        [element, row, $("strip")].find(usable)?.focus({ preventScroll: true });
    }

    // ---- plan form ----

    function portValue() {
        const text = $("servicePort").value.trim();
        const port = Number(text);
        return text === "" || Number.isNaN(port) ? 0 : port;
    }

    function config() {
        return {
            mode,
            start: $("start").value.trim(),
            end: $("end").value.trim(),
            ips: mode === "list" ? parseList($("ipList").value) : [],
            method: $("method").value,
            port: portValue(),
        };
    }

    function refreshPlan(quiet = true) {
        try {
            $("planned").textContent = `共查 ${check(config())} 个 IP`;
            errorAt("configError");
        } catch (err) {
            $("planned").textContent = "还没查";
            if (!quiet || dirtyForm) errorAt("configError", err.message);
        }
    }

    function setMode(next) {
        mode = next;
        $("byRange").setAttribute("aria-pressed", String(mode === "range"));
        $("byList").setAttribute("aria-pressed", String(mode === "list"));
        $("rangeFields").hidden = mode !== "range";
        $("listFields").hidden = mode !== "list";
        refreshPlan(true);
    }

    function methodUI() {
        const tcp = $("method").value === "tcp";
        $("portField").hidden = !tcp;
        $("methodDescription").textContent = tcp ? "服务号 " + $("servicePort").value : "换个查法";
    }

    function setConfig(c) {
        if (!c || (c.mode !== "range" && c.mode !== "list")) return;
        $("start").value = c.start || DEFAULT_START;
        $("end").value = c.end || DEFAULT_END;
        $("ipList").value = (Array.isArray(c.ips) ? c.ips : []).join("\n");
        $("method").value = c.method === "tcp" ? "tcp" : "icmp";
        $("servicePort").value = String(c.port || DEFAULT_PORT);
        methodUI();
        setMode(c.mode);
    }

    function formInput(event) {
        if (!["start", "end", "ipList", "servicePort", "method"].includes(event.target.id)) return;
        dirtyForm = true;
        methodUI();
        refreshPlan(true);
    }

    async function listFileChosen() {
        const picker = $("listFile");
        const file = picker.files?.[0];
        try {
            if (!file) return;
            if (file.size > MAX_LIST_FILE_BYTES) {
                errorAt("configError", FILE_TOO_BIG);
                return;
            }
            $("ipList").value = await file.text();
            dirtyForm = true;
            refreshPlan(false);
        } catch (err) {
            errorAt("configError", err.message);
        } finally {
            picker.value = ""; // so the same file can be chosen again
        }
    }

    /** On the local page: takes a plan handed over in the address's fragment. */
    function receiveHandoff() {
        if (!location.hash.startsWith(HANDOFF_PREFIX)) return;
        try {
            const handed = JSON.parse(decodeURIComponent(location.hash.slice(HANDOFF_PREFIX.length)));
            check(handed.c);
            setConfig(handed.c);
            if (handed.a && typeof handed.a === "object") {
                setAudio(handed.a);
                save(storageKeys.audio, audioSettings());
            }
        } catch {
            toast(HANDOFF_UNREADABLE);
        }
        history.replaceState(null, "", location.pathname);
    }

    // ---- run control ----

    async function start() {
        dirtyForm = true;
        const plan = config();
        try {
            check(plan);
        } catch (err) {
            errorAt("configError", err.message);
            return;
        }
        errorAt("configError");
        save(storageKeys.config, plan);
        if (!local) {
            const handed = encodeURIComponent(JSON.stringify({ c: plan, a: audioSettings() }));
            $("handoff").href = LOCAL_PAGE + HANDOFF_PREFIX + handed;
            $("helpDialog").showModal();
            return;
        }
        if ($("music").checked) unlock();
        starting = true;
        $("startBtn").disabled = true;
        try {
            await localPost("start", plan);
            await poll();
        } catch (err) {
            errorAt("configError", err.message);
        } finally {
            starting = false;
            $("startBtn").disabled = snap.running || lost;
        }
    }

    async function stop() {
        $("stopBtn").disabled = true;
        try {
            await localPost("stop", {});
            await poll();
        } catch (err) {
            errorAt("configError", err.message);
        } finally {
            $("stopBtn").disabled = false;
        }
    }

    // ---- poll ----

    const seenKey = () => `seen.${session}.${runID}`;

    function readSeen() {
        try {
            const id = Number(sessionStorage.getItem(seenKey()));
            return Number.isFinite(id) ? id : 0;
        } catch {
            return 0;
        }
    }

    function writeSeen() {
        try {
            sessionStorage.setItem(seenKey(), String(lastID));
        } catch {
            // A tab without session storage may alert again after a reload; nothing else breaks.
        }
    }

    function adoptSession() {
        session = snap.session;
        runID = snap.runID;
        lastID = readSeen();
        clearAlerts();
        if (snap.running) {
            setConfig(snap.config);
            showStrip();
        }
    }

    /** A session has started: the counters that are about to move must be in view. */
    function showStrip() {
        if ($("field").hidden) return;
        const smooth = !globalThis.matchMedia?.("(prefers-reduced-motion: reduce)").matches;
        $("strip").scrollIntoView({ block: "start", behavior: smooth ? "smooth" : "instant" });
    }

    function handleUnread() {
        for (const ev of snap.events) {
            if (ev.id <= lastID) continue;
            if (ev.kind === "down") {
                if (snap.running) addAlert(ev);
            } else if (ev.kind === "up") {
                toast(UP_TOAST + ipsCaption(ev.ips));
            }
            lastID = ev.id;
        }
    }

    async function poll() {
        if (!local || inflight) return;
        inflight = true;
        try {
            const next = await request("/api/state", {}, POLL_TIMEOUT_MS);
            lost = false;
            // A restarted service numbers its sessions from 1 again: the run id tells them apart.
            const changed = next.session !== session || (next.runID ?? "") !== runID;
            snap = { ...next, devices: next.devices ?? [], events: next.events ?? [], runID: next.runID ?? "" };
            if (changed) adoptSession();
            handleUnread();
            writeSeen();
            summary();
            const run = `${snap.session}.${snap.runID}|`;
            const tableKey = run + snap.devices.map((d) => d.state + (d.checked ? 1 : 0)).join("");
            if (tableKey !== lastTable) {
                lastTable = tableKey;
                renderDevices();
            }
            const eventsKey = run + (snap.events.at(-1)?.id ?? "none");
            if (eventsKey !== lastEvents) {
                lastEvents = eventsKey;
                renderEvents();
            }
            paintAlert();
            nextAlert();
        } catch {
            lost = true;
            summary();
        } finally {
            inflight = false;
        }
    }

    // ---- monitor strip ----

    function statusText(started) {
        if (lost) return "电脑上的找线工具断开了";
        if (!started) return "还没开始找";
        if (!snap.running) return "已停下，下面是上次的结果";
        return snap.ready ? "正在盯着网线" : "正在点名，先别拔线";
    }

    function guidance(started, online, offline) {
        if (lost) return "重新打开“启动Vantoor”。连上后就能继续看。";
        if (!started) {
            return local ? "先点“开始找线”，看到“可以拔一根线了”再动手。" : "先在工地电脑打开工具，才能看到哪些摄像机连着。";
        }
        if (!snap.running) return "现在看到的是上次查的结果。再点“开始找线”，会从头查一遍。";
        if (!snap.ready) return "先让所有线都插着，等电脑把每个 IP 查一遍。";
        if (!online && !offline) {
            return "一个 IP 都没找到。先看电脑有没有接到监控交换机，再核对 IP 是否填对。摄像机开着还查不到，就点“换个查法”。";
        }
        if (offline) return "把刚拔的线插回原孔。等屏幕提示“又连上了”，再拔下一根。";
        return "可以拔一根线了。看屏幕弹出哪个 IP，再把线插回原孔。";
    }

    /** The plan cannot change under a running session. */
    function enabledSettings() {
        for (const control of $("settings").querySelectorAll("input, textarea, select, button")) {
            control.disabled = snap.running;
        }
    }

    function summary() {
        const started = snap.session !== 0;
        const devices = snap.devices;
        const count = (test) => devices.filter(test).length;
        const online = count((d) => d.state === "online");
        const offline = count((d) => d.state === "offline");
        const unknown = count((d) => d.state === "unknown" && d.checked);
        const checked = count((d) => d.checked);
        const shown = (n) => (started ? String(n) : "—");
        $("totalCount").textContent = shown(devices.length);
        $("onlineCount").textContent = shown(online);
        $("offlineCount").textContent = shown(offline);
        $("unknownCount").textContent = shown(unknown);
        $("offlineCount").classList.toggle("hasLoss", started && offline > 0);
        $("signal").classList.toggle("live", snap.running && !lost);
        // Lost must not look like "all quiet": the strip changes and stays in view.
        $("strip").classList.toggle("lost", lost);
        $("statusText").textContent = statusText(started);
        $("stamp").textContent = snap.running && !snap.ready
            ? `已查 ${checked} / ${devices.length}`
            : snap.lastRound ? "上次检查 " + clock(snap.lastRound) : "还没开始";
        $("guidance").textContent = guidance(started, online, offline);
        $("runNote").textContent = snap.running
            ? "找线时让网页和启动窗口都开着。"
            : local ? "连着两次找不到，才会提醒。" : "用工地电脑来查。";
        $("startBtn").hidden = snap.running;
        $("stopBtn").hidden = !snap.running;
        $("startBtn").disabled = lost || starting;
        enabledSettings();
        soundWarning();
        errorAt("probeError", lost ? "网页和找线工具断开了。下面显示的是刚才的结果。" : snap.problem || "");
    }

    // ---- device table and event list ----

    const CHIPS = { online: "连着", offline: "掉线" };

    function deviceRow(device, rows) {
        const ip = esc(device.ip);
        const label = Object.hasOwn(rows, device.ip) ? rows[device.ip] : null;
        const chip = CHIPS[device.state] ?? (device.checked ? "没找到" : "还没查");
        const caption = label ? "改一下" : "记这根线";
        const action = device.state === "unknown"
            ? "—"
            : `<button class="linkBtn" type="button" data-tag="${ip}" aria-label="${caption} ${ip}">${caption}</button>`;
        return `<tr><td class="ip">${ip}</td><td><span class="statuschip ${esc(device.state)}">${chip}</span></td>` +
            `<td>${label ? `${esc(label.sw)} / ${esc(label.port)}` : "—"}</td><td>${action}</td></tr>`;
    }

    function renderDevices() {
        if (!book) return;
        const devices = snap.devices;
        const filter = $("deviceFilter").value;
        const query = $("search").value.trim().toLowerCase();
        const rows = book.rows();
        const admitted = (d) => (filter === "all" ? true : filter === "seen" ? d.state !== "unknown" : d.state === filter);
        const matches = (d) => {
            if (!query) return true;
            const label = Object.hasOwn(rows, d.ip) ? rows[d.ip] : {};
            return [d.ip, label.sw, label.port, label.note]
                .some((v) => v && String(v).toLowerCase().includes(query));
        };
        const visible = devices.filter((d) => admitted(d) && matches(d));
        $("deviceMeta").textContent = devices.length ? `${visible.length} 台` : "";
        if (!visible.length) {
            $("devices").innerHTML = devices.length
                ? empty("这里还没找到设备", "换一下上面的选项，或核对输入的 IP。")
                : empty("这里会显示找到的 IP", "把电脑接到监控交换机，点“开始找线”。");
            return;
        }
        $("devices").innerHTML =
            `<div class="scrolltable"><table class="deviceTable"><thead><tr><th>设备 IP</th><th>现在怎样</th>` +
            `<th>交换机 / 插孔号</th><th>做什么</th></tr></thead><tbody>` +
            visible.map((d) => deviceRow(d, rows)).join("") + `</tbody></table></div>`;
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

    /** A dialog made for the occasion: several addresses that came back together. */
    function showReturned(ev) {
        const dialog = document.createElement("dialog");
        dialog.setAttribute("aria-label", "这些 IP 又连上了");
        dialog.innerHTML = `<div class="dialogbody"><h2>这些 IP 又连上了</h2><p class="note">${esc(clock(ev.at))}</p>` +
            `<div class="alertIPs">${ev.ips.map((ip) => `<div class="ip">${esc(ip)}</div>`).join("")}</div>` +
            `<div class="buttons"><button class="btn" type="button">关闭</button></div></div>`;
        dialog.addEventListener("click", (event) => {
            if (event.target.closest("button")) dialog.close();
        });
        dialog.addEventListener("close", () => {
            dialog.remove();
            nextAlert();
        });
        document.body.append(dialog);
        dialog.showModal();
    }

    function eventClicked(event) {
        const button = event.target.closest("button[data-event]");
        if (!button) return;
        const ev = snap.events.find((e) => String(e.id) === button.dataset.event);
        if (!ev) return;
        if (ev.kind === "down") {
            showDrop(ev);
        } else if (ev.ips.length === 1) {
            rememberFocus(ev.ips[0]);
            book.showTag(ev.ips[0], `这个 IP 在 ${clock(ev.at)} 又连上了。`);
        } else {
            showReturned(ev);
        }
    }

    // ---- tabs and the phone view ----

    function showTab(ledger) {
        $("tabField").setAttribute("aria-pressed", String(!ledger));
        $("tabBook").setAttribute("aria-pressed", String(ledger));
        $("field").hidden = ledger;
        $("ledger").hidden = !ledger;
        if (ledger) book.reload();
    }

    function applyPhoneView() {
        showTab(true);
        $("subtitle").textContent = "手机上可以看、记、改网线。拔线找 IP，请用接到监控交换机的电脑。";
        $("tabField").textContent = "电脑怎么找线";
        $("tabBook").textContent = "网线记录";
    }

    // ---- start-up ----

    setAudio(stored(storageKeys.audio, {}));
    document.querySelector(".soundPanel").addEventListener("input", soundChanged);
    $("trySound").addEventListener("click", trySound);
    $("soundBlocked").textContent = PRESS_TEST_NOTE;
    $("soundBlocked").addEventListener("click", trySound);
    for (const type of ["pointerdown", "pointerup", "keydown"]) {
        document.addEventListener(type, unlockOnGesture, { capture: true, passive: true });
    }

    book = initBook(() => renderDevices());

    $("settings").addEventListener("click", (event) => {
        const button = event.target.closest("#byRange, #byList");
        if (button) setMode(button.id === "byList" ? "list" : "range");
    });
    $("settings").addEventListener("input", formInput);
    $("listFile").addEventListener("change", listFileChosen);

    setConfig(stored(storageKeys.config, null));
    refreshPlan(true);

    if (local) receiveHandoff();

    $("cloudIntro").hidden = local;
    $("environment").textContent = local ? "工地电脑" : "网上入口";
    $("footerHint").textContent = local ? "工地找线工具" : "下载工具 · 查看工友记录";

    document.querySelector(".tabs").addEventListener("click", (event) => {
        const tab = event.target.closest("button");
        if (tab) showTab(tab.id === "tabBook");
    });
    // Any element with data-close closes the dialog it names.
    document.addEventListener("click", (event) => {
        const closer = event.target.closest("[data-close]");
        if (closer) $(closer.dataset.close)?.close();
    });
    $("startBtn").addEventListener("click", start);
    $("stopBtn").addEventListener("click", stop);
    $("deviceFilter").addEventListener("change", renderDevices);
    $("search").addEventListener("input", renderDevices);
    $("devices").addEventListener("click", (event) => {
        const button = event.target.closest("button[data-tag]");
        if (!button) return;
        rememberFocus(button.dataset.tag);
        book.showTag(button.dataset.tag);
    });
    $("ack").addEventListener("click", closeAlert);
    $("tagAlert").addEventListener("click", tagShownAlert);
    for (const id of ["alertDialog", "tagDialog", "loginDialog", "helpDialog"]) {
        $(id).addEventListener("close", () => {
            // The event comes a task after the closing: by then the same dialog may show a
            // new alert (a session change with a drop in one poll), which must stay.
            if (id === "alertDialog" && !$(id).open) alerts.shown = null;
            // Later, so that a dialog opened by the same action is open first.
            setTimeout(() => {
                nextAlert();
                if (id === "alertDialog" || id === "tagDialog") returnFocus();
            }, 0);
        });
    }
    $("events").addEventListener("click", eventClicked);

    summary();
    renderDevices();
    renderEvents();
    book.reload();

    if (!local && globalThis.matchMedia?.(`(max-width: ${PHONE_WIDTH}px)`).matches) applyPhoneView();

    if (local) {
        poll();
        setInterval(poll, POLL_INTERVAL_MS);
        document.addEventListener("visibilitychange", () => {
            if (!document.hidden) poll();
        });
    }
}
