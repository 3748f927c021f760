// Takes screenshots of the label book's sync with the crew's ledger into
// screenshots/: the login dialog, a row in conflict, the conflict dialog and
// the phone view of the ledger. Runs the service and the online site (ledger
// program behind caddy) inside the test sandbox, which it enters by itself.
// Usage: node scripts/screenshots-ledger.mjs  (needs root, like the tests;
// VANTOOR_BIN and VANTOOR_ONLINE_BIN default to build/)
import { execFileSync } from "node:child_process";
import { mkdir } from "node:fs/promises";
import { randomUUID } from "node:crypto";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
if (process.env.VANTOOR_IN_SANDBOX !== "1") {
    execFileSync(join(root, "tests/sandbox.sh"), [process.execPath, fileURLToPath(import.meta.url)], {
        stdio: "inherit",
        env: {
            ...process.env,
            VANTOOR_BIN: resolve(process.env.VANTOOR_BIN || join(root, "build/vantoor")),
            VANTOOR_ONLINE_BIN: resolve(process.env.VANTOOR_ONLINE_BIN || join(root, "build/vantoor-online")),
        },
    });
    process.exit(0);
}

const { launchBrowser, watchProblems, DESKTOP, PHONE } = await import("../tests/browser/support/browser.mjs");
const { ORIGIN, startService, saveFromOtherTab, row } = await import("../tests/browser/support/service.mjs");
const { cutLedger, ledgerMissing, saveTag, signIn, startOnlineSite } = await import("../tests/browser/support/ledger.mjs");
const { waitText } = await import("../tests/browser/support/site.mjs");

const missing = ledgerMissing();
if (missing) throw new Error(missing);

const CREW = "vantoor-crew";
const PASSWORD = randomUUID();
const SAMPLE_ROWS = {
    "192.168.177.11": row("A 柜 2 号机", "08", "一楼东门"),
    "192.168.177.12": row("A 柜 2 号机", "09", "一楼大厅"),
    "192.168.177.31": row("B 柜核心交换机", "24", ""),
};

const outDir = join(root, "screenshots");
await mkdir(outDir, { recursive: true });
const shot = (page, name, fullPage = false) => page.screenshot({ path: join(outDir, `${name}.png`), fullPage });

const service = await startService();
const site = await startOnlineSite([[CREW, PASSWORD]]);
const browser = await launchBrowser(site.browserArgs);
const problems = [];
async function open(url, options) {
    const context = await browser.newContext(options);
    const page = await context.newPage();
    const watch = await watchProblems(page);
    problems.push(watch.all);
    await page.goto(url);
    await page.click("#tabBook");
    return page;
}

try {
    await saveFromOtherTab((rows) => Object.assign(rows, SAMPLE_ROWS));
    const pc = await open(ORIGIN + "/", { viewport: DESKTOP });
    await pc.click("#loginBtn");
    await pc.fill("#pw", "········");
    await shot(pc, "desktop-login-dialog");
    await pc.keyboard.press("Escape");
    await signIn(pc, { password: PASSWORD });

    const phone = await open(site.origin + "/", { viewport: PHONE, isMobile: true, hasTouch: true });
    await signIn(phone, { password: PASSWORD });
    await phone.waitForSelector("#labels tbody tr");

    // The same cable written one way on this PC and another on the phone.
    const join = await cutLedger(pc);
    await saveTag(pc, "192.168.177.12", { sw: "A 柜 2 号机", port: "10", note: "一楼大厅" });
    await saveTag(phone, "192.168.177.12", { sw: "A 柜 3 号机", port: "09", note: "一楼大厅南侧" });
    await phone.waitForFunction(() => [...document.querySelectorAll("#labels tbody tr")]
        .some((tr) => tr.cells[0].textContent === "192.168.177.12" && tr.cells[1].textContent.startsWith("A 柜 3") && tr.cells[3].textContent === "已存到网上"));
    await shot(phone, "phone-ledger-synced", true);
    await join();
    await pc.click("#syncBtn");
    await waitText(pc, "cloudState", "有 1 根线有两种写法。点“选留哪份”看看。", 20000);
    await shot(pc, "desktop-ledger-conflict", true);
    await pc.click("#labels [data-resolve='192.168.177.12']");
    await shot(pc, "desktop-conflict-dialog");

    for (const all of problems) for (const p of await all()) console.error(p);
    console.log(`screenshots written to ${outDir}`);
} finally {
    await browser.close();
    await site.stop();
    await service.stop();
}
