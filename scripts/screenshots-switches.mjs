// Screenshots of the switch lookup's states (the section with its rows and
// problems, found ports in the device table with a label that disagrees, the
// bulk accept dialog, the alert naming a found port, the tag dialog prefilled
// from it) at desktop (1280 × 800) and phone (390 px) widths, into
// screenshots/. Runs a real session on a camera bench with simulated
// switches, so it always runs inside tests/sandbox.sh: it re-starts itself
// there when called from outside.
// Usage: node scripts/screenshots-switches.mjs [path of the vantoor binary]
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { enterSandbox, root, useServiceBinary } from "./sandboxed.mjs";

useServiceBinary();
enterSandbox(import.meta.url);

const { launchBrowser, PHONE } = await import("../tests/browser/support/browser.mjs");
const { startService, saveFromOtherTab, row, ORIGIN } = await import("../tests/browser/support/service.mjs");
const { buildBench, camera, macOf, openSite, planList, waitText, openAlert } = await import("../tests/browser/support/site.mjs");
const { startSwitch } = await import("../tests/browser/support/switchsim.mjs");

const DESKTOP = { width: 1280, height: 800 };
const outDir = join(root, "screenshots");
await mkdir(outDir, { recursive: true });
const bench = buildBench(6);
const sims = [
    await startSwitch({ ns: "swcore", address: "192.168.77.2", community: "crew-ro", name: "core-a",
        ports: { 8: [macOf(1)], 2: [macOf(2)], 5: [macOf(3), macOf(4)], 11: [macOf(6)] } }),
    await startSwitch({ ns: "swedge", address: "192.168.77.3", community: "edge-ro", name: "edge-" + "x".repeat(66),
        ports: { 3: [macOf(5)] }, portName: (n) => `ge-0/0/${n}` }),
];
const service = await startService();
const browser = await launchBrowser();
const post = (route, body) => fetch(ORIGIN + "/api/" + route, {
    method: "POST", headers: { "X-Rorar-Client": "1", "Content-Type": "application/json" }, body: JSON.stringify(body),
});

try {
    await post("switches", { switches: [
        { address: "192.168.77.2", community: "crew-ro", name: "A柜2号机" },
        { address: "192.168.77.3", community: "wrong-ro" },
        { address: "192.168.77.200", community: "crew-ro" },
        { address: "192.168.77.201", community: "crew-ro" },
    ] });
    await saveFromOtherTab((rows) => {
        rows[camera(2)] = row("A柜2号机", "09");
    });
    for (const [name, viewport] of [["desktop", DESKTOP], ["phone", PHONE]]) {
        const shot = (state, fullPage = true) =>
            tab.page.screenshot({ path: join(outDir, `switches-${name}-${state}.png`), fullPage });
        await post("stop", {});
        const tab = await openSite(browser, { viewport });
        const { page } = tab;
        if (!(await page.locator("#switchDetails").getAttribute("open") !== null)) await page.click("#switchDetails summary");
        await shot("before-session");

        await planList(page, bench.addresses);
        await page.click("#startBtn");
        await waitText(page, "statusText", "正在盯着网线", 30000);
        await page.waitForFunction(() => /没查成/.test(document.getElementById("switchSummary").textContent), null, { timeout: 30000 });
        await page.locator('#switchRows input[data-row="1"][data-field="community"]').fill("edge-ro");
        await page.locator("#switchDetails").scrollIntoViewIfNeeded();
        await shot("problems-unsaved");
        await page.locator('#switchRows input[data-row="1"][data-field="community"]').press("Enter");
        await page.waitForFunction(() => document.getElementById("acceptAll").textContent === "把查到的都记下（5 台）", null, { timeout: 30000 });
        await page.locator(".devicePanel").scrollIntoViewIfNeeded();
        await shot("found-ports");

        await page.selectOption("#deviceFilter", "disagree");
        await page.locator(".devicePanel").screenshot({ path: join(outDir, `switches-${name}-disagree.png`) });
        await page.selectOption("#deviceFilter", "seen");

        await page.click("#acceptAll");
        await shot("bulk-accept", false);
        await page.click('#acceptDialog button[data-close="acceptDialog"]');

        bench.pull(4);
        await openAlert(page);
        await page.waitForSelector("#alertFound:not([hidden])");
        await shot("alert-found", false);
        bench.plug(4);
        await page.click("#tagAlert");
        await page.waitForFunction(() => document.getElementById("tagDialog").open);
        await shot("tag-prefilled", false);
        await page.click('#tagDialog button[data-close="tagDialog"]');

        const problems = await tab.problems();
        if (problems.length) console.error(`${name}: ${problems.join("\n")}`);
        await tab.context.close();
    }
    console.log(`screenshots written to ${outDir}`);
} finally {
    await browser.close();
    await service.stop();
    for (const sim of sims) sim.stop();
}
