// Takes screenshots of the page at desktop (1280 px) and phone (390 px)
// widths, both tabs, into screenshots/. Starts its own service on a fresh
// data folder with a few labels; it never starts a monitoring session.
// Usage: node scripts/screenshots.mjs [path of the vantoor binary]
import { mkdir } from "node:fs/promises";
import { existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
process.env.VANTOOR_BIN = resolve(
    process.argv[2] || process.env.VANTOOR_BIN ||
    ["build/vantoor", "build-page/vantoor"].map((p) => join(root, p)).find(existsSync) || "build/vantoor",
);

const { launchBrowser, openPage, DESKTOP, PHONE } = await import("../tests/browser/support/browser.mjs");
const { startService, saveFromOtherTab, row } = await import("../tests/browser/support/service.mjs");

const SAMPLE_ROWS = {
    "192.168.177.11": row("A 柜 2 号机", "08", "一楼东门", { dirty: false, rev: "r1" }),
    "192.168.177.12": row("A 柜 2 号机", "09", "一楼大厅"),
    "192.168.177.31": row("B 柜核心交换机", "24", ""),
    "192.168.177.9": row("C 柜", "1", "地下车库入口"),
};

const outDir = join(root, "screenshots");
await mkdir(outDir, { recursive: true });
const service = await startService();
const browser = await launchBrowser();
try {
    await saveFromOtherTab((rows) => Object.assign(rows, SAMPLE_ROWS));
    for (const [name, viewport] of [["desktop", DESKTOP], ["phone", PHONE]]) {
        const tab = await openPage(browser, { viewport, isMobile: viewport === PHONE });
        await tab.page.screenshot({ path: join(outDir, `${name}-field.png`), fullPage: true });
        await tab.page.click("#tabBook");
        await tab.page.waitForSelector("#labels tbody tr");
        await tab.page.screenshot({ path: join(outDir, `${name}-ledger.png`), fullPage: true });
        await tab.page.click("#labels [data-edit='192.168.177.12']");
        await tab.page.screenshot({ path: join(outDir, `${name}-tag-dialog.png`) });
        const problems = await tab.problems();
        if (problems.length) console.error(`${name}: ${problems.join("\n")}`);
        await tab.context.close();
    }
    console.log(`screenshots written to ${outDir}`);
} finally {
    await browser.close();
    await service.stop();
}
