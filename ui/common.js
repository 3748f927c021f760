// Helpers that every page module shares: the program's identity (its local
// origin and storage prefix), element lookup, escaping, the address rules,
// browser storage, rows and search, the toast bar, throw-away dialogs and the
// one way to talk to a server.

/** Where the program on the site computer serves the page; the programs write it in, as the ledger origin. */
export const LOCAL_ORIGIN = "@VANTOOR_LOCAL_ORIGIN@";

/** Browser storage keys (local storage, under STORAGE_PREFIX). */
export const storageKeys = Object.freeze({
    audio: "audio",
    config: "config",
    session: "session",
    phoneBook: "phone-book",
    lastSwitch: "last-switch",
    switchesOpen: "switches-open",
});
const STORAGE_PREFIX = "tolvane.";

/** The name under which local storage holds one of storageKeys. */
export const storageName = (key) => STORAGE_PREFIX + key;

/** The crew's cloud ledger; the program serving the page writes the origin in. */
export const ledgerOrigin = "@VANTOOR_LEDGER_ORIGIN@";

const TOAST_MS = 3500;
const REQUEST_TIMEOUT_MS = 12000;

/** The message of a refusal that brought none of its own; also for an answer without what was asked. */
export const REFUSED_WITHOUT_MESSAGE = "这一步没办成，请再试一次";
const LOCAL_SERVICE_LOST = "电脑上的找线工具断开了，请重新双击“启动Vantoor”。";
const LEDGER_UNREACHABLE = "现在连不上网上的记录。等电脑能上网了再试。";

export const $ = (id) => document.getElementById(id);

/** True on the page the local service serves; false on the online entry page. */
export const local = globalThis.location?.origin === LOCAL_ORIGIN;

/**
 * The host a login goes to: the ledger the program names on the local page,
 * the site itself on the online page. Shown beside the login form, so that a
 * password is never sent to a ledger the crew did not mean.
 */
export const ledgerHost = (pageIsLocal = local, origin = ledgerOrigin, here = globalThis.location) => {
    if (!pageIsLocal) return here?.host ?? "";
    try {
        return new URL(origin).host;
    } catch {
        return origin;
    }
};

const MARKUP_ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

/** Text made safe to put into markup, attribute values included. */
export const esc = (value) => String(value ?? "").replace(/[&<>"']/g, (c) => MARKUP_ESCAPES[c]);

const addressCollator = new Intl.Collator("en", { numeric: true });

/** Sort order of addresses: runs of digits compare as numbers (…1.9 before …1.10). */
export const orderIP = (a, b) => addressCollator.compare(a, b);

/** Local time of day of a millisecond time stamp, or "—" when there is none. */
export const clock = (n) => (n ? new Date(n).toLocaleTimeString("zh-CN", { hourCycle: "h23" }) : "—");

/** Markup of the block shown where a list has nothing to show. */
export const empty = (title, desc = "") =>
    `<div class="empty"><strong>${esc(title)}</strong>${esc(desc)}</div>`;

/** Puts a message into an error line; an empty message hides the line. */
export function errorAt(id, msg = "") {
    const line = $(id);
    line.textContent = msg;
    line.hidden = !msg;
}

/** A stored value, or the fallback when it is missing, null, unreadable or not JSON. */
export function stored(key, fallback) {
    try {
        const text = localStorage.getItem(storageName(key));
        if (text === null) return fallback;
        const value = JSON.parse(text);
        return value === null ? fallback : value;
    } catch {
        return fallback;
    }
}

/** Stores a value; a full or blocked storage must never stop the page. */
export function save(key, value) {
    try {
        localStorage.setItem(storageName(key), JSON.stringify(value));
    } catch {
        // Nothing to tell the user: the page works on without it.
    }
}

/** Whether any of the values contains the query (already trimmed and lower-cased); an empty query matches all. */
export const matchesQuery = (query, values) =>
    !query || values.some((v) => String(v ?? "").toLowerCase().includes(query));

/** A search box's text as matchesQuery takes it. */
export const queryOf = (input) => input.value.trim().toLowerCase();

/**
 * Opens a modal dialog made for the occasion from its markup, named `label`; it
 * leaves the page when it closes. `onClick` gets every click inside it and
 * `onClose` runs once it is gone.
 */
export function throwAwayDialog(label, markup, { onClick, onClose } = {}) {
    const dialog = document.createElement("dialog");
    dialog.setAttribute("aria-label", label);
    dialog.innerHTML = markup;
    if (onClick) dialog.addEventListener("click", (event) => onClick(event, dialog));
    dialog.addEventListener("close", () => {
        dialog.remove();
        onClose?.();
    });
    document.body.append(dialog);
    dialog.showModal();
    return dialog;
}

let toastTimer = 0;
let toastBar = null;
// Held, not looked up: the bar may travel with a dialog that is then taken out of the page.
const theToast = () => (toastBar ??= $("toast"));

/**
 * Puts the shown toast on top of the top layer. A modal dialog makes everything
 * outside it inert, a popover too, so while one is open the bar moves into it.
 */
function raiseToast() {
    const bar = theToast();
    if (bar.hidden || !bar.showPopover) return; // a browser without popovers keeps it in the page
    const modal = [...document.querySelectorAll("dialog")].filter((d) => d.matches(":modal")).at(-1);
    const host = modal ?? document.body;
    if (bar.parentElement !== host) host.append(bar);
    if (bar.matches(":popover-open")) bar.hidePopover();
    bar.showPopover();
}

// A dialog that opens or closes under a shown toast would cover it or take it along.
globalThis.document?.addEventListener("toggle", (event) => {
    if (event.target instanceof HTMLDialogElement) raiseToast();
}, true);

/** How long a toast with an action (撤销) stays: long enough to read and reach. */
export const ACTION_TOAST_MS = 8000;

/**
 * Shows a short message; a newer one replaces it and restarts the time.
 * `action` ({ label, run }) adds one button, which closes the toast.
 */
export function toast(text, action = null) {
    const bar = theToast();
    bar.hidden = false;
    raiseToast();
    bar.textContent = text;
    if (action) {
        const button = document.createElement("button");
        button.type = "button";
        button.textContent = action.label;
        button.addEventListener("click", () => {
            hide();
            action.run();
        }, { once: true });
        bar.append(button);
    }
    clearTimeout(toastTimer);
    function hide() {
        clearTimeout(toastTimer);
        bar.hidden = true;
        if (bar.matches?.(":popover-open")) bar.hidePopover();
    }
    toastTimer = setTimeout(hide, action ? ACTION_TOAST_MS : TOAST_MS);
}

/** A refusal by a server: carries the HTTP status beside the user's message. */
class Refusal extends Error {
    constructor(message, status) {
        super(message);
        this.status = status;
    }
}

/**
 * Fetches a JSON answer, never from a cache and without cookies or referrer.
 * Throws a Refusal (with `status`) for a non-success answer, and an Error with
 * the connection message for everything else that goes wrong.
 */
export async function request(url, options = {}, timeout = REQUEST_TIMEOUT_MS) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), timeout);
    try {
        const response = await fetch(url, {
            ...options,
            cache: "no-store",
            signal: controller.signal,
            credentials: "omit",
            referrerPolicy: "no-referrer",
        });
        const body = await response.json();
        if (!response.ok) {
            const message = typeof body?.error === "string" && body.error ? body.error : REFUSED_WITHOUT_MESSAGE;
            throw new Refusal(message, response.status);
        }
        return body;
    } catch (err) {
        if (err instanceof Refusal) throw err;
        throw new Error(String(url).startsWith("/api/") ? LOCAL_SERVICE_LOST : LEDGER_UNREACHABLE);
    } finally {
        clearTimeout(timer);
    }
}

/** Posts an object to a route of the local service, with the headers its guard demands. */
export const localPost = (route, object) =>
    request("/api/" + route, {
        method: "POST",
        headers: { "X-Rorar-Client": "1", "Content-Type": "application/json" },
        body: JSON.stringify(object),
    });

/** True for a private IPv4 address written canonically (no leading zeros, no blanks). */
export function isPrivateIP(s) {
    if (typeof s !== "string") return false;
    const parts = s.split(".");
    if (parts.length !== 4) return false;
    const numbers = parts.map(Number);
    if (!numbers.every((n) => Number.isInteger(n) && n >= 0 && n <= 255)) return false;
    if (numbers.join(".") !== s) return false;
    const [a, b] = numbers;
    return a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168);
}

/** An address as one number; the caller has checked it with isPrivateIP. */
export const ipNumber = (s) => s.split(".").reduce((n, part) => n * 256 + Number(part), 0);

// A header word at the top of a pasted or exported list: "IP", "IP地址", "IP address".
const LIST_HEADER = /^\s*ip(?:\s*地址|\s+address)?(?=[\r\n,，;；\t ])/i;
const LIST_SEPARATORS = /[\s,;，；、]+/;

/** The distinct entries of a pasted or loaded address list, in order, unchecked. */
export function parseList(t) {
    const text = String(t ?? "")
        .replace(/^\uFEFF/, "")
        .replace(LIST_HEADER, "")
        .trim();
    const entries = new Set(text.split(LIST_SEPARATORS));
    entries.delete("");
    return [...entries];
}
