// Entry module: starts the label book, switches the two tabs and wires the
// close buttons of the dialogs.
import { $ } from "./common.js";
import { initBook } from "./book.js";

const book = initBook(() => {});

function showTab(ledger) {
    $("tabField").setAttribute("aria-pressed", String(!ledger));
    $("tabBook").setAttribute("aria-pressed", String(ledger));
    $("field").hidden = ledger;
    $("ledger").hidden = !ledger;
    if (ledger) book.reload();
}

document.querySelector(".tabs").addEventListener("click", (event) => {
    const tab = event.target.closest("button");
    if (tab) showTab(tab.id === "tabBook");
});

// Any element with data-close closes the dialog it names.
document.addEventListener("click", (event) => {
    const closer = event.target.closest("[data-close]");
    if (closer) $(closer.dataset.close)?.close();
});

book.reload();
