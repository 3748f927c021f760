// The "交换机" section and the found ports, in Chromium against the real
// service, a camera bench and simulated switches (net-snmp's snmpd): the
// list saved before a session and what the page says then, a wrong community
// told from a dead address, each switch's community kept, a form typed but not
// saved that is saved and looked up in one action, the table that does not
// move when ports arrive, bulk accept of a mix with its one write and undo,
// the crew's names in rows, prefill and stickers, the disagreement filter,
// the alert's found port, and the first tap on a phone after a reload.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { browserMissing, PHONE } from "./support/browser.mjs";
import { ORIGIN, readBook, row, saveFromOtherTab, serviceMissing } from "./support/service.mjs";
import { useServiceAndBrowser } from "./support/fixture.mjs";
import { benchMissing, camera, deviceTable, macOf, openAlert, openSite, planList, waitText } from "./support/site.mjs";
import { startSwitch, switchMissing } from "./support/switchsim.mjs";

const skip = serviceMissing() || browserMissing() || benchMissing() || switchMissing() || false;

const WATCHING = "正在盯着网线";
const CORE = "192.168.77.2";
const EDGE = "192.168.77.3";
const DEAD = "192.168.77.200";  // on the bench's subnet, nobody there
const BEHIND = "192.168.77.9";  // an unlisted switch seen behind the core's uplink
const CREW_NAME = "A柜2号机";
// Another vendor's long own name: it fits a label, and must not push the table about.
const VENDOR_NAME = "HPE-OfficeConnect-1920S-24G-PoE+-370W-JL385A";
const QUIET = "地址通，但 SNMP 不回：团体名不对，或交换机没开 SNMP。点“显示团体名”核对这一台填的团体名。";
const UNREACHABLE = "地址不通：这台交换机连 ping 也不回。看看 IP 填对没有，交换机开着没有，电脑和它是否接在一个网里。";
const NEEDS_SESSION = "还没开始找线：点“开始找线”后，会查找到的每台设备插在哪。";

const switchField = (page, n, field) => page.locator(`#switchRows input[data-row="${n}"][data-field="${field}"]`);
const kept = async () => (await (await fetch(ORIGIN + "/api/switches")).json()).switches;

/** The "交换机 / 插孔号" cell of every device row, by address. */
async function whereOf(page) {
    return Object.fromEntries(Object.entries(await deviceTable(page)).map(([ip, [, where]]) => [ip, where]));
}

/** Waits until the device row of `ip` shows `text` in its port cell. */
function waitWhere(page, ip, text, timeout = 20000) {
    return page.waitForFunction(([a, t]) =>
        [...document.querySelectorAll("#devices tbody tr")].some((tr) => tr.cells[0].textContent === a && tr.cells[2].textContent === t),
    [ip, text], { timeout }).catch(async (err) => {
        throw new Error(`${ip} shows ${JSON.stringify((await whereOf(page))[ip])}, not ${JSON.stringify(text)} (${err.message})`);
    });
}

/**
 * Where each row's action sits in the table and how tall each row is: what must not
 * move under the pointer. Relative to the table, which the sections above may move as a whole.
 */
const rowBoxes = (page) => page.evaluate(() => {
    const top = document.querySelector("#devices tbody").getBoundingClientRect().top;
    return [...document.querySelectorAll("#devices tbody tr")].map((tr) => {
        const box = tr.cells[3].getBoundingClientRect();
        const row = tr.getBoundingClientRect();
        return [tr.cells[0].textContent, Math.round(box.x), Math.round(box.y - top), Math.round(box.width), Math.round(row.height)];
    });
});

describe("the switch section and the found ports with simulated switches", { skip }, () => {
    const env = useServiceAndBrowser({ bench: 5 });
    const switches = [];
    let tab;
    let page;

    before(async () => {
        // Cameras 1 and 2 on the core's Gi1/0/8 and Gi1/0/2, 3 and 4 on one port (a small
        // switch behind it), 5 on another vendor's switch with a long name of its own,
        // which keeps its table per VLAN (Q-BRIDGE-MIB).
        switches.push(await startSwitch({
            ns: "swcore", address: CORE, community: "crew-ro", name: "core-a",
            ports: { 8: [macOf(1)], 2: [macOf(2)], 5: [macOf(3), macOf(4)] },
        }));
        switches.push(await startSwitch({
            ns: "swedge", address: EDGE, community: "edge-ro", name: VENDOR_NAME,
            ports: { 3: [macOf(5)] }, portName: (n) => `ge-0/0/${n}`, vlan: 20,
        }));
    });
    after(() => switches.forEach((s) => s.stop()));

    test("before a session the list is saved from rows typed and Enter, and the page says the lookup needs the session", async () => {
        tab = await openSite(env.browser);
        ({ page } = tab);
        await page.click("#switchDetails summary");
        await switchField(page, 0, "address").fill(CORE);
        await switchField(page, 0, "community").fill("crew-ro");
        await switchField(page, 0, "name").fill(CREW_NAME);
        await switchField(page, 1, "address").fill(EDGE);
        await switchField(page, 1, "community").fill("wrong-ro");
        await switchField(page, 2, "address").fill(DEAD);
        await page.fill("#switchCommunity", "crew-ro");
        assert.equal(await page.isVisible("#switchUnsaved"), true, "the unsaved form says so");
        await switchField(page, 2, "address").press("Enter");
        await page.waitForFunction(() => document.getElementById("switchSummary").textContent === "交换机查插孔（3 台）");
        assert.deepEqual(await kept(), [
            { address: CORE, community: "crew-ro", name: CREW_NAME },
            { address: EDGE, community: "wrong-ro" },
            { address: DEAD, community: "crew-ro" },
        ]);
        await waitText(page, "switchNote", NEEDS_SESSION);
        assert.equal(await page.isVisible("#switchUnsaved"), false);

        // The section stays open across a reload, each switch's community there to be seen.
        await page.reload();
        await page.waitForFunction(() => document.body.dataset.ready === "true");
        await page.waitForFunction(() => document.querySelectorAll("#switchRows .switchRow").length === 4);
        assert.equal(await page.locator("#switchDetails").getAttribute("open"), "", "still open");
        assert.equal(await switchField(page, 1, "community").getAttribute("type"), "password");
        await page.check("#showCommunity");
        assert.equal(await switchField(page, 1, "community").getAttribute("type"), "text");
        assert.equal(await switchField(page, 1, "community").inputValue(), "wrong-ro");
        assert.equal(await switchField(page, 0, "name").inputValue(), CREW_NAME);
    });

    test("in a session the found ports show in the crew's words, a wrong community is told from a dead address", async () => {
        await planList(page, env.bench.addresses);
        await page.click("#startBtn");
        await waitText(page, "statusText", WATCHING, 30000);
        // The session's first lookup comes by itself after the discovery pass.
        await waitWhere(page, camera(1), `查到${CREW_NAME} · 08`);
        await page.waitForFunction(() => document.querySelectorAll("#switchProblems li").length === 2);
        const problems = await page.locator("#switchProblems li").allTextContents();
        assert.deepEqual(problems, [`${EDGE}：${QUIET}`, `${DEAD}：${UNREACHABLE}`]);
        await waitText(page, "switchSummary", "交换机查插孔（3 台），2 台没查成");
        const where = await whereOf(page);
        assert.equal(where[camera(2)], `查到${CREW_NAME} · 02`);
        assert.equal(where[camera(3)], `查到·多台${CREW_NAME} · 05`);
        assert.equal(where[camera(5)], "—");
        // A lookup never rewrites what the crew kept.
        assert.deepEqual((await kept()).map((s) => s.community), ["crew-ro", "wrong-ro", "crew-ro"]);
    });

    test("a community typed but not saved is saved and looked up in one action, and the table does not move", async () => {
        await switchField(page, 1, "community").fill("edge-ro");
        await page.waitForSelector("#switchUnsaved:not([hidden])");
        const before = await rowBoxes(page);
        await switchField(page, 1, "community").press("Enter");
        // Without a name of the crew's, the switch's own; its table is VLAN 20's.
        await waitWhere(page, camera(5), `查到${VENDOR_NAME} · 03 · VLAN 20`);
        assert.deepEqual(await rowBoxes(page), before, "rows and actions keep their places");
        assert.deepEqual(await kept(), [
            { address: CORE, community: "crew-ro", name: CREW_NAME },
            { address: EDGE, community: "edge-ro" },
            { address: DEAD, community: "crew-ro" },
        ]);
        await page.waitForFunction(() => document.querySelectorAll("#switchProblems li").length === 1);
        assert.deepEqual(await page.locator("#switchProblems li").allTextContents(), [`${DEAD}：${UNREACHABLE}`]);
    });

    test("a label the switch disagrees with gets its second line and its filter", async () => {
        await saveFromOtherTab((rows) => {
            rows[camera(2)] = row(CREW_NAME, "09");
        });
        await page.click("#tabBook");
        await page.click("#tabField");
        await waitWhere(page, camera(2), `${CREW_NAME} / 09交换机查到 ${CREW_NAME} · 02`);
        await page.selectOption("#deviceFilter", "disagree");
        assert.deepEqual(Object.keys(await deviceTable(page)), [camera(2)]);
        await page.selectOption("#deviceFilter", "foundNew");
        assert.deepEqual(Object.keys(await deviceTable(page)).sort(), [camera(1), camera(3), camera(4), camera(5)].sort());
        await page.selectOption("#deviceFilter", "seen");
    });

    test("bulk accept writes the checked ports in one write, leaves shared ones out, and undoes", async () => {
        await page.waitForFunction(() => document.getElementById("acceptAll").textContent === "把查到的都记下（4 台）");
        await page.click("#acceptAll");
        const offered = await page.locator("#acceptList li").evaluateAll((items) =>
            items.map((li) => [li.querySelector(".ip").textContent, li.querySelector("input").checked]));
        assert.deepEqual(offered, [[camera(1), true], [camera(3), false], [camera(4), false], [camera(5), true]]);

        const writes = [];
        page.on("request", (r) => r.method() === "POST" && r.url().endsWith("/api/labels") && writes.push(r.url()));
        await page.click("#acceptSave");
        await waitText(page, "toast", "已记下 2 根线撤销");
        assert.equal(writes.length, 1, "one write");
        let book = await readBook();
        assert.deepEqual([book.rows[camera(1)].sw, book.rows[camera(1)].port], [CREW_NAME, "08"]);
        assert.deepEqual([book.rows[camera(5)].sw, book.rows[camera(5)].port], [VENDOR_NAME, "03"]);
        assert.equal(book.rows[camera(3)], undefined);
        assert.equal(book.rows[camera(4)], undefined);
        await waitWhere(page, camera(1), `${CREW_NAME} / 08`);
        await page.waitForFunction(() => document.getElementById("acceptAll").textContent === "把查到的都记下（2 台）");

        await page.click("#toast button");
        await waitWhere(page, camera(1), `查到${CREW_NAME} · 08`);
        book = await readBook();
        assert.deepEqual(Object.keys(book.rows), [camera(2)], "only the label written before stays");

        // Accepted again for the stickers: they carry the crew's name for the switch.
        await page.click("#acceptAll");
        await page.click("#acceptSave");
        await waitWhere(page, camera(1), `${CREW_NAME} / 08`);
        await page.click("#tabBook");
        await page.evaluate(() => (window.print = () => {}));
        await page.click(`#labels [data-print='${camera(1)}']`);
        assert.equal(await page.textContent("#printArea .jack"), `${CREW_NAME} / 08`);
        await page.click("#tabField");
    });

    test("the alert names the found port, and tagging from it or from 记一根网线 starts from that port", async () => {
        env.bench.pull(4);
        const alert = await openAlert(page);
        assert.deepEqual(alert.ips, [camera(4)]);
        assert.equal(await page.textContent("#alertFound"), `交换机查到：${CREW_NAME} · 05（这个口接了好几台，拔线确认）`);
        env.bench.plug(4);
        await page.click("#tagAlert");
        await page.waitForFunction(() => document.getElementById("tagDialog").open);
        assert.equal(await page.inputValue("#sw"), CREW_NAME);
        assert.equal(await page.inputValue("#jack"), "05");
        assert.match(await page.textContent("#tagStatus"), /./);
        await page.click('#tagDialog button[data-close="tagDialog"]');

        await page.click("#tabBook");
        await page.click("#addTag");
        await page.fill("#tagIP", camera(3));
        assert.equal(await page.inputValue("#sw"), CREW_NAME);
        assert.equal(await page.inputValue("#jack"), "05");
        await page.click('#tagDialog button[data-close="tagDialog"]');
        await page.click("#tabField");
        assert.deepEqual(await tab.problems(), []);
        await tab.context.close();
    });

    test("a port's VLAN, a switch behind an uplink with its one-click add, and one MAC on two addresses are shown", async () => {
        // The service's answer as a lookup with those facts gives it; everything else is the real service.
        const answer = {
            at: Date.now(), busy: false,
            problems: [{ switch: CORE, message: "后面还有一台交换机：edge-9，把它加进列表才查得到" }],
            ports: {
                [camera(3)]: { switch: CORE, name: "core-a", port: "Gi1/0/48", shared: true, vlan: 20,
                    behind: { name: "edge-9", port: "g1", address: BEHIND } },
                [camera(4)]: { switch: CORE, name: "core-a", port: "Gi1/0/5", shared: true, sameMacAs: [camera(5)] },
            },
        };
        const site = await openSite(env.browser);
        await site.page.route("**/api/ports", (route) => route.fulfill({ json: answer }));
        // A new tab shows the session's earlier drop first.
        await openAlert(site.page);
        await site.page.click("#ack");
        await site.page.evaluate(() => document.getElementById("switchDetails").open = true);
        await waitWhere(site.page, camera(3), `查到·多台${CREW_NAME} · 48 · VLAN 20后面还有一台交换机：edge-9`);
        await waitWhere(site.page, camera(4), `查到·多台${CREW_NAME} · 05和 ${camera(5)} 是同一个 MAC，拔线确认`);
        const lines = await site.page.locator("#switchProblems li").allTextContents();
        assert.ok(lines.includes(`后面还有一台交换机：edge-9（${BEHIND}） 加进列表并查`), lines.join(" | "));
        assert.ok(lines.includes(`${camera(4)} 和 ${camera(5)} 是同一个 MAC，插孔要拔线确认`), lines.join(" | "));

        // One click adds it to the list with the community of the switch it was seen behind, and looks up.
        await site.page.getByRole("button", { name: `把 ${BEHIND} 加进交换机列表` }).click();
        await site.page.waitForFunction(() => document.getElementById("switchSummary").textContent.startsWith("交换机查插孔（4 台）"));
        assert.deepEqual((await kept()).at(-1), { address: BEHIND, community: "crew-ro" });
        assert.equal(await site.page.locator(`#switchProblems button[data-add-switch="${BEHIND}"]`).count(), 0, "offered no more");
        assert.deepEqual(await site.problems(), []);
        await site.context.close();
    });

    test("on a phone-sized touch screen the first tap after each reload opens what it aimed at", async () => {
        const context = await env.browser.newContext({ viewport: PHONE, isMobile: true, hasTouch: true });
        const phone = await openSite(env.browser, { context });
        for (let attempt = 1; attempt <= 8; attempt++) {
            await phone.page.reload();
            await phone.page.waitForFunction(() => document.body.dataset.ready === "true");
            await waitText(phone.page, "statusText", WATCHING);
            await phone.page.waitForSelector("#soundBlocked:not([hidden])");
            const target = phone.page.getByRole("button", { name: `记这根线 ${camera(3)}` });
            await target.scrollIntoViewIfNeeded();
            await target.tap();
            await phone.page.waitForFunction(() => document.getElementById("tagDialog").open, null, { timeout: 3000 })
                .catch(() => assert.fail(`the first tap after reload ${attempt} was lost`));
            assert.equal(await text(phone.page, "tagTitle"), camera(3));
        }
        assert.deepEqual(await phone.problems(), []);
        await context.close();
    });
});

const text = (page, id) => page.textContent(`#${id}`);
