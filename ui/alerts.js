// The drop alerts: a queue of drops merged by time (the rule is pure and
// exported for tests without a page), the alert dialog showing one at a time
// once no other dialog is open, and the way from an alert to the tag dialog.
// Mounted once per page.
import { $, esc, orderIP } from "./common.js";
import { rememberFocus, returnFocus } from "./focus.js";
import { crewCaption } from "./switches.js";

/** Drops at most this far apart, with no return in between, make one alert. */
export const MERGE_WINDOW_MS = 3000;

const GROUP_HINT = "可能拔的是两台交换机之间的线，或电脑自己的网线。先插回原孔，等大家都连上，再试一根。";
const RESTORED_HINT = "这个 IP 又连上了。看看线插在哪台交换机的几号孔，把它记下来。";
const NOT_RESTORED_HINT = "把刚拔的线插回原孔。等这里显示“又连上了”，再记插孔号。";
const TAG_RESTORED = "它又连上了。记下刚才动的是哪台交换机、哪个孔。";
const TAG_NOT_RESTORED = "它还没连上。先把原线插回去，确认是这台再记。";

// Dialogs whose closing may let a waiting alert show.
const DIALOGS = ["alertDialog", "tagDialog", "loginDialog", "helpDialog", "acceptDialog"];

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

/**
 * Mounts the alert dialog. `ring` sounds a new alert, `book` opens the tag
 * dialog, `snapshot()` is the service's state as last seen, `portOf(ip)` the
 * port a switch found in the crew's words (or null). Returns `drop`
 * for an unread drop, `show` for a drop looked at again, `clear`, `paint`
 * and `next` (shows the next waiting alert when nothing else is open).
 */
export function mountAlerts({ ring, book, snapshot, portOf = () => null }) {
    const queue = { waiting: [], shown: null };

    const deviceState = (ip) => snapshot().devices.find((d) => d.ip === ip)?.state;

    function drop(ev) {
        const joined = takeDrop(queue, ev, snapshot().events);
        if (!joined) ring();
        else if (joined === queue.shown) paint();
    }

    function next() {
        if (queue.shown || !queue.waiting.length || document.querySelector("dialog[open]")) return;
        queue.shown = queue.waiting.shift();
        paint();
        open();
    }

    function open() {
        if ($("alertDialog").open) return;
        rememberFocus(queue.shown.ips[0]);
        $("alertDialog").showModal();
    }

    function close() {
        queue.shown = null;
        if ($("alertDialog").open) $("alertDialog").close();
    }

    function paint() {
        const entry = queue.shown;
        if (!entry) return;
        const group = entry.ips.length > 1;
        const restored = !group && deviceState(entry.ips[0]) === "online";
        $("alertTitle").textContent = group ? `${entry.ips.length} 个 IP 一起掉线了` : "这个 IP 掉线了";
        $("alertIPs").innerHTML = entry.ips
            .map((ip) => `<span class="${group ? "bigip multiip" : "bigip"}">${esc(ip)}</span>`)
            .join("");
        $("tagAlert").hidden = group;
        // Where the switch says this camera is plugged: the crew goes there first.
        const port = group ? null : portOf(entry.ips[0]);
        const many = port && (port.shared || port.sameMacAs.length) ? "（这个口接了好几台，拔线确认）" : "";
        const found = port ? `交换机查到：${crewCaption(port)}${many}` : "";
        if ($("alertFound").textContent !== found) $("alertFound").textContent = found;
        $("alertFound").hidden = !found;
        $("alertHint").textContent = group ? GROUP_HINT : restored ? RESTORED_HINT : NOT_RESTORED_HINT;
        // The camera's return must show at a glance, not only in the small hint.
        $("alertDialog").classList.toggle("restored", restored);
    }

    /** Shows one drop again (from the event list) without touching the queue. */
    function show(ev) {
        queue.shown = { ...ev, ips: [...ev.ips] };
        paint();
        open();
    }

    function clear() {
        queue.waiting.length = 0;
        close();
    }

    function tagShown() {
        if (!queue.shown) return;
        const ip = queue.shown.ips[0];
        close();
        book.showTag(ip, deviceState(ip) === "online" ? TAG_RESTORED : TAG_NOT_RESTORED);
    }

    $("ack").addEventListener("click", close);
    $("tagAlert").addEventListener("click", tagShown);
    for (const id of DIALOGS) {
        $(id).addEventListener("close", () => {
            // The event comes a task after the closing: by then the same dialog may show a
            // new alert (a session change with a drop in one poll), which must stay.
            if (id === "alertDialog" && !$(id).open) queue.shown = null;
            // Later, so that a dialog opened by the same action is open first.
            setTimeout(() => {
                next();
                if (id === "alertDialog" || id === "tagDialog") returnFocus();
            }, 0);
        });
    }

    return { drop, show, clear, paint, next };
}
