// Entry module: mounts each part of the page on its own element (sound, plan
// form, label book, alerts, the switches' found ports, the live field view) and wires them together:
// on the local page the service's state, as it is followed, goes to each part;
// the tabs, the phone view and the links to the local page are set here.
import { $, ledgerHost, local, LOCAL_ORIGIN, toast } from "./common.js";
import { mountBook } from "./book.js";
import { createBookStore } from "./store.js";
import { mountLedger } from "./ledger.js";
import { mountAccept } from "./accept.js";
import { mountSound } from "./sound.js";
import { mountPlanForm } from "./plan.js";
import { mountAlerts } from "./alerts.js";
import { mountField, ipsCaption, NO_STATE } from "./field.js";
import { followService } from "./live.js";
import { mountSwitches, foundStatus } from "./switches.js";

const PHONE_WIDTH = 650;
const UP_TOAST = "又连上了：";

if (globalThis.document) startPage();

function startPage() {
    $("loginLedger").textContent = ledgerHost();
    let service = null;  // the followed state, on the local page only
    const snapshot = () => service?.snapshot() ?? NO_STATE;
    const lost = () => service?.lost() ?? false;

    let field = null;  // the field view, mounted last: the parts before it tell it of changes once it is there
    const sound = mountSound({ running: () => snapshot().running });
    const store = createBookStore();
    const ledger = mountLedger(store);
    const switches = local
        ? mountSwitches({ running: () => snapshot().running, changed: () => field?.renderDevices() })
        : null;
    const portOf = (ip) => switches?.portOf(ip) ?? null;
    const book = mountBook({
        store,
        ledger,
        found: (ip) => {
            const port = portOf(ip);
            return port ? { sw: port.sw, port: port.port, status: foundStatus(port) } : null;
        },
    });
    const plan = mountPlanForm({ sound, refreshState: () => service?.poll() });
    const alerts = mountAlerts({ ring: sound.ring, book, snapshot, portOf });
    const accept = local ? mountAccept({ store, ledger, devices: () => field.devices(), portOf }) : null;
    field = mountField({
        store, book, alerts, portOf, rawOf: (ip) => switches?.rawOf(ip) ?? null, rendered: () => accept?.paint(),
    });
    store.onChange(() => field.renderDevices());

    /** Everything that shows the session's state, painted from it. */
    function paint() {
        field.paint(snapshot(), lost());
        plan.paintRun({ running: snapshot().running, lost: lost() });
        sound.refresh();
    }

    /** A session has started: the counters that are about to move must be in view. */
    function showStrip() {
        if ($("field").hidden) return;
        const smooth = !globalThis.matchMedia?.("(prefers-reduced-motion: reduce)").matches;
        $("strip").scrollIntoView({ block: "start", behavior: smooth ? "smooth" : "instant" });
    }

    function stateCame({ snap, lost: unanswered, newSession, fresh }) {
        if (newSession) {
            alerts.clear();
            switches?.follow();
            if (snap.running) {
                plan.adopt(snap.config);
                showStrip();
            }
        }
        for (const ev of fresh) {
            if (ev.kind === "down") {
                if (snap.running) alerts.drop(ev);
            } else if (ev.kind === "up") {
                toast(UP_TOAST + ipsCaption(ev.ips));
            }
        }
        paint();
        if (unanswered) return;
        alerts.paint();
        alerts.next();
    }

    function showTab(bookTab) {
        $("tabField").setAttribute("aria-pressed", String(!bookTab));
        $("tabBook").setAttribute("aria-pressed", String(bookTab));
        $("field").hidden = bookTab;
        $("ledger").hidden = !bookTab;
        if (bookTab) reloadBook();
    }

    async function reloadBook() {
        const problem = await store.reload();
        if (problem) $("cloudState").textContent = problem;
    }

    function applyPhoneView() {
        showTab(true);
        $("subtitle").textContent = "手机上可以看、记、改网线。拔线找 IP，请用接到监控交换机的电脑。";
        $("tabField").textContent = "电脑怎么找线";
        $("tabBook").textContent = "网线记录";
    }

    for (const link of document.querySelectorAll("a[data-local-page]")) link.href = LOCAL_ORIGIN + "/";
    $("cloudIntro").hidden = local;
    $("switchDetails").hidden = !local;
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

    paint();
    reloadBook();

    if (!local && globalThis.matchMedia?.(`(max-width: ${PHONE_WIDTH}px)`).matches) applyPhoneView();
    if (local) service = followService(stateCame);
    // Every part is mounted: the page takes input, and tests and tools wait for this rather than guess.
    document.querySelector("main").inert = false;
    document.body.dataset.ready = "true";
}
