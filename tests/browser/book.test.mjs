// The label book tab in Chromium against the real service: listing, search,
// adding and editing labels, and saves that meet another tab's changes.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { browserMissing, openPage } from "./support/browser.mjs";
import { readBook, row, saveFromOtherTab, serviceMissing } from "./support/service.mjs";
import { useServiceAndBrowser } from "./support/fixture.mjs";

const skip = serviceMissing() || browserMissing() || false;

const STALE = "有人刚保存了记录，请再试一次";
const CHANGED = "有人刚改过这根线。请关掉这个框，重新打开看看。";

/** Replaces the whole stored book, as another tab's save would. */
const setRows = (rows) => saveFromOtherTab((stored) => {
    for (const ip of Object.keys(stored)) delete stored[ip];
    Object.assign(stored, rows);
});

async function fillTag(page, fields) {
    for (const [id, value] of Object.entries(fields)) await page.fill(`#${id}`, value);
}
const submitTag = (page) => page.click("#tagForm button[type=submit]");
const dialogOpen = (page) => page.evaluate(() => document.getElementById("tagDialog").open);
const waitDialogClosed = (page) => page.waitForFunction(() => !document.getElementById("tagDialog").open);
async function tagError(page) {
    await page.waitForSelector("#tagError:not([hidden])");
    return page.textContent("#tagError");
}
const tableAddresses = (page) => page.locator("#labels td.ip").allTextContents();

describe("label book tab", { skip }, () => {
    const env = useServiceAndBrowser();
    let tab;

    /** A fresh page on the ledger tab, with the book as given. */
    async function openLedger(rows, options) {
        if (rows) await setRows(rows);
        tab = await openPage(env.browser, options);
        await tab.page.click("#tabBook");
        await tab.page.waitForSelector("#ledger:not([hidden])");
        return tab.page;
    }

    async function closeTab() {
        const problems = await tab.problems();
        await tab.context.close();
        assert.deepEqual(problems, [], "no CSP violation, page error or session start");
    }

    test("a label added with a typed address is stored from the read version and listed", async () => {
        const page = await openLedger({});
        assert.match(await page.textContent("#labels"), /还没记下网线/);
        assert.equal(await page.isDisabled("#sheetDownload"), true);

        await page.click("#addTag");
        assert.equal(await page.isVisible("#manualIP"), true);
        assert.equal(await page.textContent("#tagTitle"), "记一根网线");
        assert.equal(await page.textContent("#tagStatus"), "照着设备 IP 和网线插孔旁边的数字填。");
        assert.equal(await page.evaluate(() => document.activeElement.id), "tagIP");

        const versionBefore = (await readBook()).version;
        const started = Date.now();
        await fillTag(page, { tagIP: " 192.168.1.20 ", sw: " A 柜 ", jack: "08", note: "一楼东门" });
        await submitTag(page);
        await waitDialogClosed(page);

        assert.equal(await page.textContent("#toast"), "已保存 192.168.1.20 · A 柜 / 08");
        const book = await readBook();
        assert.notEqual(book.version, versionBefore);
        const saved = book.rows["192.168.1.20"];
        assert.deepEqual({ ...saved, at: 0 }, { sw: "A 柜", port: "08", note: "一楼东门", rev: "", dirty: true, at: 0 });
        assert.ok(saved.at >= started && saved.at <= Date.now(), "at is the time of saving");

        assert.deepEqual(await tableAddresses(page), ["192.168.1.20"]);
        assert.equal(await page.textContent("#bookCount"), "1");
        assert.match(await page.textContent("#labels tbody tr"), /A 柜 \/ 08.*一楼东门.*已存这台电脑/);

        // The next dialog starts from the switch saved last.
        await page.click("#addTag");
        assert.equal(await page.inputValue("#sw"), "A 柜");
        assert.equal(await page.inputValue("#tagIP"), "");
        await page.click("#tagForm [data-close=tagDialog]");
        assert.equal(await dialogOpen(page), false);
        await closeTab();
    });

    test("editing a row keeps its ledger revision and marks it unsent", async () => {
        const page = await openLedger({ "192.168.1.20": row("A 柜", "08", "", { rev: "r7", dirty: false }) });
        assert.match(await page.textContent("#labels tbody tr"), /已存到网上/);

        await page.click("#labels [data-edit='192.168.1.20']");
        assert.equal(await page.textContent("#tagTitle"), "192.168.1.20");
        assert.equal(await page.isVisible("#manualIP"), false);
        assert.equal(await page.inputValue("#jack"), "08");
        assert.equal(await page.evaluate(() => document.activeElement.id), "jack");

        await fillTag(page, { jack: "09", note: "二楼" });
        await submitTag(page);
        await waitDialogClosed(page);

        const saved = (await readBook()).rows["192.168.1.20"];
        assert.deepEqual([saved.sw, saved.port, saved.note, saved.rev, saved.dirty], ["A 柜", "09", "二楼", "r7", true]);
        assert.match(await page.textContent("#labels tbody tr"), /A 柜 \/ 09.*二楼.*已存这台电脑/);
        await closeTab();
    });

    test("the dialog refuses bad input, keeps what was typed and stores nothing", async () => {
        const page = await openLedger({ "192.168.1.20": row("A 柜", "08") });
        const version = (await readBook()).version;
        const cases = [
            { fields: { tagIP: "192.168.1.020", sw: "A", jack: "1" }, message: "请填完整的设备 IP，比如 192.168.177.11。" },
            { fields: { tagIP: "8.8.8.8", sw: "A", jack: "1" }, message: "请填完整的设备 IP，比如 192.168.177.11。" },
            { fields: { tagIP: "192.168.1.20", sw: "B", jack: "2" }, message: "这个 IP 已经记过。关掉这里，在那根线旁点“改一下”。" },
            { fields: { tagIP: "192.168.1.30", sw: "　 ", jack: "2" }, message: "请填交换机名字和网线插孔号。" },
            { fields: { tagIP: "192.168.1.30", sw: "A", jack: "  " }, message: "请填交换机名字和网线插孔号。" },
        ];
        for (const { fields, message } of cases) {
            await page.click("#addTag");
            await fillTag(page, fields);
            await submitTag(page);
            assert.equal(await tagError(page), message, JSON.stringify(fields));
            assert.equal(await dialogOpen(page), true);
            for (const [id, value] of Object.entries(fields)) assert.equal(await page.inputValue(`#${id}`), value);
            await page.keyboard.press("Escape");
        }
        assert.equal((await readBook()).version, version);
        await closeTab();
    });

    test("search ignores letter case, the list sorts by address, and a miss disables the outputs", async () => {
        const page = await openLedger({
            "192.168.1.10": row("CORE-SW", "1"),
            "192.168.1.9": row("core-sw", "2"),
            "10.0.0.5": row("Edge", "3", "门卫室"),
        });
        assert.deepEqual(await tableAddresses(page), ["10.0.0.5", "192.168.1.9", "192.168.1.10"]);

        const searches = [
            ["core-sw", ["192.168.1.9", "192.168.1.10"]],
            ["  门卫 ", ["10.0.0.5"]],
            ["1.1", ["192.168.1.10"]],
            ["", ["10.0.0.5", "192.168.1.9", "192.168.1.10"]],
        ];
        for (const [query, addresses] of searches) {
            await page.fill("#labelSearch", query);
            assert.deepEqual(await tableAddresses(page), addresses, query);
            assert.equal(await page.isDisabled("#printAll"), false);
        }

        await page.fill("#labelSearch", "没有这根");
        assert.match(await page.textContent("#labels .empty"), /^没找到你搜的这根线/);
        assert.equal(await page.isDisabled("#sheetDownload"), true);
        assert.equal(await page.isDisabled("#printAll"), true);
        assert.equal(await page.textContent("#bookCount"), "3");
        await closeTab();
    });

    test("a note holding markup shows as text", async () => {
        const note = `<img src=x id=injected><b>粗</b> & "引号" 'x'`;
        const page = await openLedger({ "192.168.1.7": row(`<i>sw</i>`, "1", note) });
        assert.equal(await page.locator("#labels #injected, #labels b, #labels i").count(), 0);
        const cells = await page.locator("#labels tbody td").allTextContents();
        assert.equal(cells[1], "<i>sw</i> / 1");
        assert.equal(cells[2], note);

        await page.click("#labels [data-edit='192.168.1.7']");
        assert.equal(await page.inputValue("#note"), note);
        await closeTab();
    });

    test("a save that meets another tab's save retries and keeps both", async () => {
        const page = await openLedger({ "192.168.1.20": row("A 柜", "08") });
        let posts = 0;
        await page.route("**/api/labels", async (route) => {
            if (route.request().method() === "POST" && ++posts === 1) {
                await saveFromOtherTab((rows) => (rows["192.168.1.50"] = row("C 柜", "5")));
            }
            return route.continue();
        });

        await page.click("#labels [data-edit='192.168.1.20']");
        await fillTag(page, { jack: "10" });
        await submitTag(page);
        await waitDialogClosed(page);

        assert.equal(posts, 2, "one refused post, one that went through");
        const { rows } = await readBook();
        assert.equal(rows["192.168.1.20"].port, "10");
        assert.equal(rows["192.168.1.50"].sw, "C 柜");
        assert.deepEqual(await tableAddresses(page), ["192.168.1.20", "192.168.1.50"]);
        await closeTab();
    });

    test("three stale versions in a row give up with the service's message", async () => {
        const page = await openLedger({ "192.168.1.20": row("A 柜", "08") });
        let posts = 0;
        await page.route("**/api/labels", async (route) => {
            if (route.request().method() === "POST") {
                posts++;
                await saveFromOtherTab((rows) => (rows[`192.168.2.${posts}`] = row("D 柜", String(posts))));
            }
            return route.continue();
        });

        await page.click("#labels [data-edit='192.168.1.20']");
        await fillTag(page, { jack: "11" });
        await submitTag(page);
        assert.equal(await tagError(page), STALE);
        assert.equal(posts, 3);
        assert.equal(await page.inputValue("#jack"), "11");
        assert.equal(await page.isEnabled("#tagForm button[type=submit]"), true);
        assert.equal((await readBook()).rows["192.168.1.20"].port, "08");
        await closeTab();
    });

    test("a row another tab changed since the dialog opened is never overwritten; reopening starts from it", async () => {
        const cases = [
            {
                name: "row edited elsewhere",
                rows: { "192.168.1.20": row("A 柜", "08") },
                open: (page) => page.click("#labels [data-edit='192.168.1.20']"),
                fields: { note: "改了位置" },
                other: (rows) => (rows["192.168.1.20"] = row("A 柜", "12")),
                expected: row("A 柜", "12"),
            },
            {
                name: "row created elsewhere",
                rows: {},
                open: (page) => page.click("#addTag"),
                fields: { tagIP: "192.168.1.21", sw: "B 柜", jack: "3" },
                other: (rows) => (rows["192.168.1.21"] = row("E 柜", "4")),
                expected: row("E 柜", "4"),
            },
        ];
        for (const c of cases) {
            const page = await openLedger(c.rows);
            await c.open(page);
            await fillTag(page, c.fields);
            await saveFromOtherTab(c.other);
            const version = (await readBook()).version;
            await submitTag(page);
            assert.equal(await tagError(page), CHANGED, c.name);
            const book = await readBook();
            assert.equal(book.version, version, `${c.name}: nothing posted`);
            const ip = Object.keys(book.rows).find((a) => a in c.rows || a === c.fields.tagIP);
            assert.deepEqual(book.rows[ip], c.expected, c.name);

            // The advice works: closed and opened again, the dialog shows the other tab's row and saves.
            await page.click('#tagDialog button[data-close="tagDialog"]');
            await page.getByRole("button", { name: `改一下 ${ip}` }).click();
            assert.deepEqual([await page.inputValue("#sw"), await page.inputValue("#jack")], [c.expected.sw, c.expected.port], c.name);
            await fillTag(page, { note: "再开一次" });
            await submitTag(page);
            await waitDialogClosed(page);
            assert.equal((await readBook()).rows[ip].note, "再开一次", c.name);
            await closeTab();
        }
    });

    test("a change that moves only cloud bookkeeping does not block the save", async () => {
        const page = await openLedger({ "192.168.1.20": row("A 柜", "08") });
        await page.click("#labels [data-edit='192.168.1.20']");
        await saveFromOtherTab((rows) => Object.assign(rows["192.168.1.20"], { rev: "r9", dirty: false, at: 5 }));
        await fillTag(page, { jack: "09" });
        await submitTag(page);
        await waitDialogClosed(page);
        const saved = (await readBook()).rows["192.168.1.20"];
        assert.deepEqual([saved.port, saved.rev, saved.dirty], ["09", "r9", true]);
        await closeTab();
    });
});

describe("a book the service refuses to save", { skip }, () => {
    // A hand-edited file with a public address: it loads, but no save passes.
    const env = useServiceAndBrowser({ labels: { version: "", rows: { "8.8.8.8": row("外网", "1") } } });

    test("shows the service's message in the dialog and keeps what was typed", async () => {
        const tab = await openPage(env.browser);
        const { page } = tab;
        await page.click("#tabBook");
        await page.click("#addTag");
        await fillTag(page, { tagIP: "192.168.1.40", sw: "F 柜", jack: "6", note: "仓库" });
        await submitTag(page);
        assert.equal(await tagError(page), "请检查 IP、交换机名字、插孔号和位置");
        assert.deepEqual(
            [await page.inputValue("#tagIP"), await page.inputValue("#sw"), await page.inputValue("#jack"), await page.inputValue("#note")],
            ["192.168.1.40", "F 柜", "6", "仓库"],
        );
        assert.deepEqual(Object.keys((await readBook()).rows), ["8.8.8.8"]);
        assert.deepEqual(await tab.problems(), []);
        await tab.context.close();
    });
});
