// The crew's managed switches and the ports they name: the "交换机" section
// of the site panel (the addresses and the community, saved to the service,
// a lookup on demand and the last lookup's problems), and the found port of
// each address for the device table and the tag dialog. The service looks up
// by itself while a session runs; the page only follows the answer. Mounted
// once, on the local page only.
import { $, esc, clock, errorAt, toast, request, localPost, isPrivateIP } from "./common.js";

const FOLLOW_MS = 5000;  // how often the answer is read again while a session runs
const BUSY_MS = 700;     // and while a lookup runs
const SAVED = "交换机已保存。找线时会自动查插孔。";
const BAD_SWITCH = "交换机的 IP 要像 192.168.1.2 这样，一行一个";
const NO_COMMUNITY = "请填交换机的团体名（community），问管交换机的人要只读的那个";
const NOTHING_YET = "填好交换机，点“查交换机口”。找线时也会自动查。";

/** The found port as the device table shows it: marked as found, a shared port said so. */
export function foundCaption(port) {
    const where = `${port.name || port.switch} · ${port.port}`;
    return port.shared ? `${where}（查到的，这个口接了好几台）` : `${where}（查到的）`;
}

/** The tag dialog's prefill for a found port: the switch's name and the port's. */
export const foundLabel = (port) => ({ sw: port.name || port.switch, port: port.port });

/**
 * The switch list from the form: addresses split by lines, commas or blanks, one community for
 * all. Returns { switches } or { error } with the message the form shows.
 */
export function readSwitchForm(addressesText, community) {
    const addresses = addressesText.split(/[\s,，、]+/).filter(Boolean);
    const bad = addresses.find((a) => !isPrivateIP(a));
    if (bad) return { error: `${BAD_SWITCH}（${bad}）` };
    if (addresses.length && !community.trim()) return { error: NO_COMMUNITY };
    return { switches: addresses.map((address) => ({ address, community: community.trim() })) };
}

/** What the section says about the last lookup. */
export function lookupNote(answer) {
    if (answer.busy) return "正在查交换机……";
    if (!answer.at) return NOTHING_YET;
    const found = Object.keys(answer.ports ?? {}).length;
    return `${clock(answer.at)} 查过，${found} 台设备查到了插孔。`;
}

/**
 * Mounts the section. `running()` tells whether a session runs; `changed()` is called when
 * the found ports change. Returns `portOf(ip)` (the found port or null) and `follow()`.
 */
export function mountSwitches({ running, changed }) {
    let answer = { at: 0, busy: false, ports: {}, problems: [] };
    let shown = "";
    let timer = 0;

    function paint() {
        $("switchNote").textContent = lookupNote(answer);
        $("lookUpPorts").disabled = answer.busy;
        const problems = answer.problems ?? [];
        $("switchProblems").hidden = !problems.length;
        $("switchProblems").innerHTML = problems
            .map((p) => `<li><span class="ip">${esc(p.switch)}</span>：${esc(p.message)}</li>`).join("");
        const key = JSON.stringify(answer.ports ?? {});
        if (key !== shown) {
            shown = key;
            changed();
        }
    }

    function schedule() {
        clearTimeout(timer);
        if (answer.busy || running()) timer = setTimeout(() => follow(), answer.busy ? BUSY_MS : FOLLOW_MS);
    }

    function take(next) {
        answer = next;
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

    async function load() {
        try {
            const kept = await request("/api/switches");
            const list = kept.switches ?? [];
            $("switchAddresses").value = list.map((s) => s.address).join("\n");
            $("switchCommunity").value = list[0]?.community ?? "";
            $("switchCount").textContent = list.length ? `${list.length} 台` : "";
        } catch {
            // the form stays empty; a save later says what is wrong
        }
    }

    async function saveSwitches() {
        const form = readSwitchForm($("switchAddresses").value, $("switchCommunity").value);
        if (form.error) return errorAt("switchError", form.error);
        errorAt("switchError");
        try {
            const stored = await localPost("switches", { switches: form.switches });
            $("switchCount").textContent = stored.switches?.length ? `${stored.switches.length} 台` : "";
            toast(SAVED);
        } catch (err) {
            errorAt("switchError", err.message);
        }
    }

    async function lookUp() {
        errorAt("switchError");
        try {
            take(await localPost("ports", {}));
        } catch (err) {
            errorAt("switchError", err.message);
        }
    }

    $("saveSwitches").addEventListener("click", saveSwitches);
    $("lookUpPorts").addEventListener("click", lookUp);
    load();
    follow();

    return {
        portOf: (ip) => answer.ports?.[ip] ?? null,
        follow,
    };
}
