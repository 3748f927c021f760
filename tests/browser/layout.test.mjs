// The page's look in Chromium: desktop and phone widths without overflow,
// the note a page shows when its scripts never ran, the print media with
// stickers alone, and the spreadsheet download.
import { describe, test, before } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import XLSX from "xlsx";
import { browserMissing, openPage, DESKTOP, PHONE } from "./support/browser.mjs";
import { row, saveFromOtherTab, serviceMissing } from "./support/service.mjs";
import { useServiceAndBrowser } from "./support/fixture.mjs";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const skip = serviceMissing() || browserMissing() || false;

const ROWS = {
    "192.168.1.10": row("CORE 交换机 2 号机柜上面那台很长名字的交换机", "08", "一楼东门入口上方靠近消防通道的位置"),
    "192.168.1.9": row("core-sw", "12", ""),
    "10.0.0.5": row("Edge", "1", "门卫室", { dirty: false, rev: "r1", at: new Date(2024, 4, 6, 14, 3, 2).getTime() }),
};

/** Elements wider than the viewport, or scroll boxes that scroll sideways. */
const overflow = (page) =>
    page.evaluate(() => {
        const found = [];
        const width = document.documentElement.clientWidth;
        if (document.documentElement.scrollWidth > width) found.push(`page ${document.documentElement.scrollWidth} > ${width}`);
        for (const box of document.querySelectorAll(".scrolltable, .panel, .strip")) {
            if (box.offsetParent && box.scrollWidth > box.clientWidth + 1) found.push(`${box.className} scrolls sideways`);
        }
        return found;
    });

describe("page layout, print and download", { skip }, () => {
    const env = useServiceAndBrowser();
    before(async () => {
        await saveFromOtherTab((rows) => Object.assign(rows, ROWS));
    });

    for (const [name, viewport] of [["desktop", DESKTOP], ["phone", PHONE]]) {
        test(`the ${name} layout shows both tabs without overflow or CSP violations`, async () => {
            const tab = await openPage(env.browser, { viewport, isMobile: viewport === PHONE });
            const { page } = tab;
            assert.equal(await page.isVisible("#field"), true);
            assert.equal(await page.isVisible("#ledger"), false);
            assert.deepEqual(await overflow(page), [], "site tab");

            await page.click("#tabBook");
            assert.equal(await page.getAttribute("#tabBook", "aria-pressed"), "true");
            assert.equal(await page.isVisible("#field"), false);
            await page.waitForSelector("#labels tbody tr");
            assert.deepEqual(await overflow(page), [], "ledger tab");

            const header = page.locator("#labels thead");
            if (viewport === PHONE) {
                // Cards: the header row is out of sight, each row a bordered card.
                const box = await header.boundingBox();
                assert.ok(!box || box.width <= 1, "header hidden from sight");
                assert.equal(await page.locator("#labels tr").first().evaluate((tr) => getComputedStyle(tr).display), "block");
                const tabs = await page.locator(".tabs button").evaluateAll((b) => b.map((x) => Math.round(x.getBoundingClientRect().width)));
                assert.equal(tabs[0], tabs[1], "tabs are two equal halves");
                const [add, download, print] = await page.locator(".labelButtons .btn").evaluateAll((b) =>
                    b.map((x) => Math.round(x.getBoundingClientRect().width)));
                assert.equal(download, print, "download and print share a row");
                assert.ok(Math.abs(add - (download + print)) <= 12, `add spans both columns: ${[add, download, print]}`);
            } else {
                assert.equal(await header.isVisible(), true);
            }

            await page.click("#addTag");
            const dialog = await page.locator("#tagDialog").boundingBox();
            assert.ok(dialog.x >= 0 && dialog.x + dialog.width <= viewport.width, "dialog within the viewport");
            await page.keyboard.press("Escape");

            assert.deepEqual(await tab.problems(), []);
            await tab.context.close();
        });
    }

    test("a load cut short says to refresh the page; a whole load never shows it", async () => {
        const tab = await openPage(env.browser);
        const { page } = tab;
        await page.waitForFunction(() => document.body.dataset.ready === "true");
        await sleep(3500);  // past the note's wait
        assert.equal(await page.isVisible(".notLoaded"), false);

        // A module that never arrives, as when a network change drops the requests in flight.
        await page.route("**/rows.js", (route) => route.abort("internetdisconnected"));
        await page.reload();
        await page.waitForSelector(".notLoaded", { state: "visible", timeout: 10000 });
        assert.equal(await page.textContent(".notLoaded"), "页面没加载完整，请刷新一下。");
        assert.equal(await page.evaluate(() => document.body.dataset.ready), undefined);
        // The page under the note takes no input, and the note's link loads it again.
        assert.equal(await page.evaluate(() => document.querySelector("main").inert), true);
        await page.click("#startBtn", { timeout: 1000 }).then(
            () => assert.fail("a button of the half-loaded page took a click"), () => {});
        await page.unroute("**/rows.js");
        await page.click(".notLoaded a");
        await page.waitForFunction(() => document.body.dataset.ready === "true");
        assert.equal(await page.evaluate(() => document.querySelector("main").inert), false);
        assert.equal(await page.isVisible(".notLoaded"), false);
        await tab.context.close();
    });

    test("print media shows only the stickers: one row, then the matching rows", async () => {
        const tab = await openPage(env.browser);
        const { page } = tab;
        await page.evaluate(() => {
            window.printed = 0;
            window.print = () => window.printed++;
        });
        await page.click("#tabBook");
        await page.waitForSelector("#labels tbody tr");

        await page.click("#labels [data-print='10.0.0.5']");
        assert.equal(await page.evaluate(() => window.printed), 1);
        assert.equal(await page.isVisible("#printArea"), false, "stickers never show on screen");

        await page.emulateMedia({ media: "print" });
        for (const region of ["header", "main", "footer"]) assert.equal(await page.isVisible(region), false, region);
        const stickers = page.locator("#printArea .paper");
        assert.equal(await stickers.count(), 1);
        assert.equal(await stickers.first().isVisible(), true);
        assert.equal(await stickers.first().innerText(), "10.0.0.5\nEdge / 1\n门卫室");
        const box = await stickers.first().boundingBox();
        assert.ok(Math.abs(box.width - (54 * 96) / 25.4) < 2, `sticker 54 mm wide, got ${box.width}px`);

        await page.emulateMedia({ media: "screen" });
        await page.fill("#labelSearch", "CORE");
        await page.click("#printAll");
        assert.equal(await page.evaluate(() => window.printed), 2);
        assert.deepEqual(await page.locator("#printArea .paper .ip").allTextContents(), ["192.168.1.9", "192.168.1.10"]);

        assert.deepEqual(await tab.problems(), []);
        await tab.context.close();
    });

    test("the download holds the header and the rows matching the search, in address order", async () => {
        const tab = await openPage(env.browser);
        const { page } = tab;
        await page.click("#tabBook");
        await page.waitForSelector("#labels tbody tr");
        await page.fill("#labelSearch", "e");

        const [download] = await Promise.all([page.waitForEvent("download"), page.click("#sheetDownload")]);
        assert.equal(download.suggestedFilename(), "网线记录.xlsx");
        const book = XLSX.read(await readFile(await download.path()), { type: "buffer" });
        const sheet = book.Sheets["网线记录"];
        const table = XLSX.utils.sheet_to_json(sheet, { header: 1, defval: "" });
        assert.deepEqual(table.map((r) => r.slice(0, 4)), [
            ["设备 IP", "哪台交换机", "几号插孔", "摄像机位置"],
            ["10.0.0.5", "Edge", "1", "门卫室"],
            ["192.168.1.9", "core-sw", "12", ""],
            ["192.168.1.10", ...Object.values(ROWS["192.168.1.10"]).slice(0, 3)],
        ]);
        assert.equal(table[1][4], "2024/5/6 14:03:02");
        assert.deepEqual(sheet["!autofilter"], { ref: "A1:E4" });

        assert.deepEqual(await tab.problems(), []);
        await tab.context.close();
    });
});
