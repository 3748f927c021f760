// Screenshots of the field tab in its main states (not started, discovering,
// watching with an offline device, an alert before and after its camera came
// back, a group alert, a reloaded tab that cannot sound yet, lost while
// scrolled down) at desktop (1280 × 800) and phone widths, into
// screenshots/. It runs a real monitoring session, so it
// always runs inside tests/sandbox.sh on a simulated camera bench: it
// re-starts itself there when called from outside.
// Usage: node scripts/screenshots-site.mjs [path of the vantoor binary]
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { enterSandbox, root, useServiceBinary } from "./sandboxed.mjs";

useServiceBinary();
enterSandbox(import.meta.url);

const { launchBrowser, PHONE } = await import("../tests/browser/support/browser.mjs");
const { startService, ORIGIN } = await import("../tests/browser/support/service.mjs");
const { buildBench, openSite, planList, waitText, openAlert } = await import("../tests/browser/support/site.mjs");

const ABSENT = ["192.168.77.40", "192.168.77.41"];
const DESKTOP = { width: 1280, height: 800 };
const outDir = join(root, "screenshots");
await mkdir(outDir, { recursive: true });
const bench = buildBench(5);
const service = await startService();
const browser = await launchBrowser();

async function stopSession() {
    await fetch(ORIGIN + "/api/stop", {
        method: "POST",
        headers: { "X-Rorar-Client": "1", "Content-Type": "application/json" },
        body: "{}",
    });
}

try {
    for (const [name, viewport] of [["desktop", DESKTOP], ["phone", PHONE]]) {
        const shot = (state, fullPage = true) =>
            tab.page.screenshot({ path: join(outDir, `site-${name}-${state}.png`), fullPage });
        await stopSession();
        bench.plug(1, 2, 3, 4, 5);
        const tab = await openSite(browser, { viewport });
        const { page } = tab;
        await planList(page, [...bench.addresses, ...ABSENT]);
        await shot("not-started");

        await page.click("#startBtn");
        await waitText(page, "statusText", "正在点名，先别拔线").catch(() => {});
        await shot("discovering");

        await waitText(page, "statusText", "正在盯着网线", 30000);
        bench.pull(2);
        await openAlert(page);
        await shot("alert", false);
        bench.plug(2);
        await waitText(page, "alertHint", "这个 IP 又连上了。看看线插在哪台交换机的几号孔，把它记下来。");
        await shot("alert-returned", false);
        await page.click("#ack");
        bench.pull(2);
        await openAlert(page);
        await page.click("#ack");
        await waitText(page, "offlineCount", "1");
        await shot("watching-offline");

        // A reload mid-session: no user action yet, so the page cannot sound, and says so.
        await page.reload();
        await page.waitForSelector("#soundBlocked:not([hidden])");
        await shot("sound-blocked", false);

        bench.pull(4, 5);
        await page.waitForFunction(() => document.querySelectorAll("#alertIPs .bigip").length === 2, null,
            { timeout: 15000 });
        await shot("alert-group", false);
        await page.click("#ack");

        // Lost while the user looks at the lists: what is in view is what counts.
        await page.evaluate(() => scrollTo(0, document.documentElement.scrollHeight));
        await page.route("**/api/state", (route) => route.abort());
        await waitText(page, "statusText", "电脑上的找线工具断开了");
        await shot("lost", false);

        const problems = await tab.problems();
        if (problems.length) console.error(`${name}: ${problems.join("\n")}`);
        await tab.context.close();
    }
    console.log(`screenshots written to ${outDir}`);
} finally {
    await browser.close();
    await service.stop();
}
