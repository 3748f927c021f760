// What the page shows of the service's last port lookup, read in Chromium
// for a netlab test that built the switches and ran the lookup: each device
// row's "交换机 / 插孔号" cell and the lines of the lookup section. The test
// passes what it waits for as JSON, {"rows": {address: [texts]}, "lines":
// [texts]}; the script waits until every text shows (or its time is up)
// and prints what the page shows then, as JSON, for the test to judge.
import { browserMissing, launchBrowser } from "../browser/support/browser.mjs";
import { deviceTable, openSite } from "../browser/support/site.mjs";

const WAIT_MS = 20000;

const want = JSON.parse(process.argv[2] ?? "{}");
if (browserMissing()) {
    console.log(JSON.stringify({ missing: browserMissing() }));
    process.exit(0);
}

const browser = await launchBrowser();
try {
    const site = await openSite(browser);
    await site.page.evaluate(() => { document.getElementById("switchDetails").open = true; });
    const shown = async () => ({
        rows: Object.fromEntries(Object.entries(await deviceTable(site.page)).map(([ip, [, where]]) => [ip, where])),
        lines: await site.page.locator("#switchProblems li").allTextContents(),
    });
    const complete = ({ rows, lines }) =>
        Object.entries(want.rows ?? {}).every(([ip, texts]) => texts.every((t) => (rows[ip] ?? "").includes(t))) &&
        (want.lines ?? []).every((t) => lines.some((line) => line.includes(t)));
    let seen = await shown();
    for (const deadline = Date.now() + WAIT_MS; !complete(seen) && Date.now() < deadline; seen = await shown())
        await new Promise((resolve) => setTimeout(resolve, 250));
    console.log(JSON.stringify({ ...seen, pageProblems: await site.problems() }));
} finally {
    await browser.close();
}
