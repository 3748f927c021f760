// The plan form and the run control: which addresses to watch and how, the
// check the service will make (pure, exported for tests without a page), the
// Start and Stop buttons, and the hand-off of a plan from the online entry
// page to the site computer's page. Mounted once per page.
import {
    $, local, LOCAL_ORIGIN, errorAt, stored, save, toast, localPost, isPrivateIP, ipNumber, parseList, storageKeys,
} from "./common.js";

const MAX_TARGETS = 512;
const MAX_LIST_FILE_BYTES = 131072;
const LIST_ERROR_ENTRY_CHARS = 60;

const DEFAULT_START = "192.168.177.11";
const DEFAULT_END = "192.168.177.180";
const DEFAULT_PORT = 554;
const HANDOFF_PREFIX = "#config=";

const BAD_RANGE_ADDRESS = "请照摄像机的 IP 填四组数字，中间用点隔开，比如 192.168.177.11。只查工地内网的 IP。";
const RANGE_BACKWARDS = "开头的 IP 要放小号，结尾放大号。";
const BAD_LIST_ENTRY = "这个 IP 填错了，或不属于内网：";
const EMPTY_LIST = "先粘贴要找的 IP，也可以选一个每行写一个 IP 的文件。";
const TOO_MANY = "一次最多查 512 个 IP，请分两次查。";
const BAD_PORT = "请照摄像机设置填服务端口号，只能填 1 到 65535 的整数。";
const FILE_TOO_BIG = "文件太大了。把要查的 IP 直接粘贴进来，一次最多 512 个。";
const HANDOFF_UNREADABLE = "带过来的 IP 没认出来，请在这里重新填。";

/**
 * Checks a plan the way the service will, with messages for the form.
 * Returns the number of addresses it covers; throws an Error with the user's message.
 */
export function check(c) {
    let count;
    if (c.mode === "range") {
        if (!isPrivateIP(c.start) || !isPrivateIP(c.end)) throw new Error(BAD_RANGE_ADDRESS);
        count = ipNumber(c.end) - ipNumber(c.start) + 1;
        if (count < 1) throw new Error(RANGE_BACKWARDS);
    } else {
        const ips = Array.isArray(c.ips) ? c.ips : [];
        const wrong = ips.find((ip) => !isPrivateIP(ip));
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

/** The local page's address that carries a plan and sound settings over. */
export const handoffLink = (plan, sound) =>
    `${LOCAL_ORIGIN}/${HANDOFF_PREFIX}${encodeURIComponent(JSON.stringify({ c: plan, a: sound }))}`;

/**
 * Mounts the plan form and its run control. `sound` is the sound panel (its
 * settings travel with a hand-off; Start unlocks it); `refreshState` asks the
 * service for its state at once. Returns `adopt` for the plan of a running
 * session and `paintRun` for the buttons by the session's state.
 */
export function mountPlanForm({ sound, refreshState }) {
    let mode = "range";
    // Errors show while typing only once the user has acted on the form.
    let dirty = false;
    let starting = false;
    let run = { running: false, lost: false };

    function portValue() {
        const text = $("servicePort").value.trim();
        const port = Number(text);
        return text === "" || Number.isNaN(port) ? 0 : port;
    }

    function plan() {
        return {
            mode,
            start: $("start").value.trim(),
            end: $("end").value.trim(),
            ips: mode === "list" ? parseList($("ipList").value) : [],
            method: $("method").value,
            port: portValue(),
        };
    }

    function refreshCount(quiet = true) {
        try {
            $("planned").textContent = `共查 ${check(plan())} 个 IP`;
            errorAt("configError");
        } catch (err) {
            $("planned").textContent = "还没查";
            if (!quiet || dirty) errorAt("configError", err.message);
        }
    }

    function setMode(next) {
        mode = next;
        $("byRange").setAttribute("aria-pressed", String(mode === "range"));
        $("byList").setAttribute("aria-pressed", String(mode === "list"));
        $("rangeFields").hidden = mode !== "range";
        $("listFields").hidden = mode !== "list";
        refreshCount(true);
    }

    function paintMethod() {
        const tcp = $("method").value === "tcp";
        $("portField").hidden = !tcp;
        $("methodDescription").textContent = tcp ? "服务号 " + $("servicePort").value : "换个查法";
    }

    function adopt(c) {
        if (!c || (c.mode !== "range" && c.mode !== "list")) return;
        $("start").value = c.start || DEFAULT_START;
        $("end").value = c.end || DEFAULT_END;
        $("ipList").value = (Array.isArray(c.ips) ? c.ips : []).join("\n");
        $("method").value = c.method === "tcp" ? "tcp" : "icmp";
        $("servicePort").value = String(c.port || DEFAULT_PORT);
        paintMethod();
        setMode(c.mode);
    }

    function typed(event) {
        if (!["start", "end", "ipList", "servicePort", "method"].includes(event.target.id)) return;
        dirty = true;
        paintMethod();
        refreshCount(true);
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
            dirty = true;
            refreshCount(false);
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
            adopt(handed.c);
            if (handed.a && typeof handed.a === "object") sound.adopt(handed.a);
        } catch {
            toast(HANDOFF_UNREADABLE);
        }
        history.replaceState(null, "", location.pathname);
    }

    async function start() {
        dirty = true;
        const c = plan();
        try {
            check(c);
        } catch (err) {
            errorAt("configError", err.message);
            return;
        }
        errorAt("configError");
        save(storageKeys.config, c);
        if (!local) {
            $("handoff").href = handoffLink(c, sound.settings());
            $("helpDialog").showModal();
            return;
        }
        sound.unlockIfOn();
        starting = true;
        $("startBtn").disabled = true;
        try {
            await localPost("start", c);
            await refreshState();
        } catch (err) {
            errorAt("configError", err.message);
        } finally {
            starting = false;
            $("startBtn").disabled = run.running || run.lost;
        }
    }

    async function stop() {
        $("stopBtn").disabled = true;
        try {
            await localPost("stop", {});
            await refreshState();
        } catch (err) {
            errorAt("configError", err.message);
        } finally {
            $("stopBtn").disabled = false;
        }
    }

    /** The buttons and the note by the session's state; the plan cannot change under a running session. */
    function paintRun(next) {
        run = next;
        $("runNote").textContent = run.running
            ? "找线时让网页和启动窗口都开着。"
            : local ? "连着两次找不到，才会提醒。" : "用工地电脑来查。";
        $("startBtn").hidden = run.running;
        $("stopBtn").hidden = !run.running;
        $("startBtn").disabled = run.lost || starting;
        for (const control of $("settings").querySelectorAll("input, textarea, select, button")) {
            control.disabled = run.running;
        }
    }

    $("settings").addEventListener("click", (event) => {
        const button = event.target.closest("#byRange, #byList");
        if (button) setMode(button.id === "byList" ? "list" : "range");
    });
    $("settings").addEventListener("input", typed);
    $("listFile").addEventListener("change", listFileChosen);
    $("startBtn").addEventListener("click", start);
    $("stopBtn").addEventListener("click", stop);

    adopt(stored(storageKeys.config, null));
    refreshCount(true);
    if (local) receiveHandoff();

    return { adopt, paintRun };
}
