// Where focus goes back when the alert or a tag dialog opened from it or from
// the lists closes and the browser has nowhere to put it (the element focused
// before is gone, hidden, or was the page itself). One per page.
import { $ } from "./common.js";

let focusBack = { element: null, ip: "" };

/** Notes the element the user is at, and the address about to be worked on. */
export function rememberFocus(ip) {
    const element = document.activeElement;
    focusBack = { element: element && element !== document.body && !element.closest("dialog") ? element : null, ip };
}

const usable = (element) => element?.isConnected && !element.disabled && element.checkVisibility?.();

/**
 * Once no dialog is open: the element the user was at, else the row of the
 * address just worked on, else the strip.
 */
export function returnFocus() {
    if (document.querySelector("dialog[open]")) return;
    const { element, ip } = focusBack;
    focusBack = { element: null, ip: "" };
    if (!element && !ip) return;
    if (document.activeElement && document.activeElement !== document.body) return;
    const row = ip && $("devices").querySelector(`button[data-tag="${CSS.escape(ip)}"]`);
    [element, row, $("strip")].find(usable)?.focus({ preventScroll: true });
}
