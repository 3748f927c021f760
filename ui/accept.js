// Bulk accept: the unlabelled cameras whose port a switch found, listed with
// a checkbox each (shared ports start unchecked), written to the book in one
// write through the book's store, with 撤销 in the toast. Which rows a bulk
// accept writes and which an undo takes back are pure and exported for tests
// without a page. Mounted once, on the local page.
import { $, esc, orderIP, errorAt, toast, ACTION_TOAST_MS } from "./common.js";
import { rowOf, put, same } from "./rows.js";
import { crewCaption } from "./switches.js";

/** Whether a found port is one a crew may accept without pulling the cable: one camera, known jack. */
export const plainPort = (port) => !port.shared && !port.sameMacAs.length && !!port.port;

/**
 * The cameras bulk accept offers: addresses of `devices` with no label and
 * a found port with a jack, in address order, each with whether it starts checked.
 */
export function offered(devices, rows, portOf) {
    return devices
        .map((d) => d.ip)
        .filter((ip) => !rowOf(rows, ip))
        .map((ip) => ({ ip, port: portOf(ip) }))
        .filter(({ port }) => port && port.port)
        .sort((a, b) => orderIP(a.ip, b.ip))
        .map((entry) => ({ ...entry, checked: plainPort(entry.port) }));
}

/**
 * Puts the accepted rows into `rows` in place, never over a row someone wrote
 * meanwhile. Returns the rows written, by address, for the undo.
 */
export function acceptInto(rows, accepted, now) {
    const written = {};
    for (const { ip, port } of accepted) {
        if (rowOf(rows, ip)) continue;
        const row = { sw: port.sw, port: port.port, note: "", rev: "", dirty: true, at: now };
        put(rows, ip, row);
        put(written, ip, row);
    }
    return written;
}

/** Takes back the rows of a bulk accept that nobody has changed since. */
export function undoInto(rows, written) {
    for (const [ip, row] of Object.entries(written)) {
        if (same(rowOf(rows, ip), row)) delete rows[ip];
    }
}

const buttonText = (n) => `把查到的都记下（${n} 台）`;

/**
 * Mounts the button in the device panel's head and its dialog. `devices()`
 * lists the session's devices, `portOf(ip)` the found port in the crew's
 * words; `ledger.holdSync(ms)` keeps the rows here while 撤销 is offered.
 * Returns `paint` for a changed table.
 */
export function mountAccept({ store, ledger, devices, portOf }) {
    let shown = [];

    function paint() {
        const n = offered(devices(), store.rows(), portOf).length;
        const text = buttonText(n);
        if ($("acceptAll").textContent !== text) $("acceptAll").textContent = text;
        $("acceptAll").hidden = n === 0;
    }

    function checkedCount() {
        return $("acceptList").querySelectorAll("input:checked").length;
    }

    function paintSave() {
        const n = checkedCount();
        $("acceptSave").textContent = `记下勾选的（${n} 台）`;
        $("acceptSave").disabled = n === 0;
        $("acceptEvery").checked = n === shown.length;
    }

    function open() {
        shown = offered(devices(), store.rows(), portOf);
        if (!shown.length) return;
        $("acceptList").innerHTML = shown.map(({ ip, port, checked }, i) => {
            const marks = [
                port.shared ? "这个口接了好几台，拔线确认再记" : "",
                port.sameMacAs.length ? `和 ${port.sameMacAs.join("、")} 同一个 MAC` : "",
            ].filter(Boolean).join("；");
            return `<li><label><input type="checkbox" data-at="${i}"${checked ? " checked" : ""}>` +
                `<span class="ip">${esc(ip)}</span><span>${esc(crewCaption(port))}</span>` +
                (marks ? `<span class="shared">${esc(marks)}</span>` : "") + `</label></li>`;
        }).join("");
        errorAt("acceptError");
        paintSave();
        $("acceptDialog").showModal();
        $("acceptSave").focus();
    }

    async function save(event) {
        event.preventDefault();
        const accepted = [...$("acceptList").querySelectorAll("input:checked")].map((box) => shown[Number(box.dataset.at)]);
        if (!accepted.length) return;
        $("acceptSave").disabled = true;
        let written = {};
        try {
            // Nothing is sent to the crew's ledger while 撤销 is offered.
            ledger.holdSync(ACTION_TOAST_MS);
            await store.write((rows) => {
                written = acceptInto(rows, accepted, Date.now());
            });
            $("acceptDialog").close();
            const n = Object.keys(written).length;
            toast(`已记下 ${n} 根线`, { label: "撤销", run: () => undo(written) });
        } catch (err) {
            errorAt("acceptError", err.message);
            paintSave();
        }
    }

    async function undo(written) {
        try {
            await store.write((rows) => undoInto(rows, written));
            toast("已撤销，这些线没记。");
        } catch (err) {
            toast(err.message);
        } finally {
            ledger.holdSync(0);
        }
    }

    $("acceptAll").addEventListener("click", open);
    $("acceptForm").addEventListener("submit", save);
    $("acceptList").addEventListener("change", paintSave);
    $("acceptEvery").addEventListener("change", () => {
        for (const box of $("acceptList").querySelectorAll("input")) box.checked = $("acceptEvery").checked;
        paintSave();
    });
    return { paint };
}
