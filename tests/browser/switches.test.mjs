// The "交换机" section and the found ports, in Chromium against the real
// service on a camera bench: the switch list saved from the page, a lookup
// of a switch that does not answer and its problem in words, a found port in
// the device row (a label wins), and "记这根线" prefilled from it.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { browserMissing } from "./support/browser.mjs";
import { ORIGIN, readBook, row, serviceMissing } from "./support/service.mjs";
import { useServiceAndBrowser } from "./support/fixture.mjs";
import { benchMissing, camera, deviceTable, openSite, planList, waitText } from "./support/site.mjs";

const skip = serviceMissing() || browserMissing() || benchMissing() || false;

const WATCHING = "正在盯着网线";
const SILENT_SWITCH = "192.168.77.200";  // on the bench's subnet, nobody there
const NO_ANSWER = "交换机没回答";
const found = (port, shared = false) => ({ switch: "192.168.77.2", name: "core-a", port, shared });

describe("the switches' found ports on the site panel", { skip }, () => {
    const env = useServiceAndBrowser({
        bench: 3,
        labels: { version: "", rows: { [camera(3)]: row("lab-sw", "7") } },
    });
    let page;

    test("the switch list is saved from the page and a silent switch is named with what to check", async () => {
        ({ page } = await openSite(env.browser));
        await planList(page, env.bench.addresses);
        await page.click("#startBtn");
        await waitText(page, "statusText", WATCHING, 30000);

        assert.equal(await page.locator("#switchDetails").getAttribute("open"), null, "collapsed at first");
        await page.click("#switchDetails summary");
        await page.fill("#switchAddresses", `${SILENT_SWITCH}\n`);
        await page.fill("#switchCommunity", "crew-ro");
        await page.click("#saveSwitches");
        await page.waitForFunction(() => document.getElementById("switchCount").textContent === "1 台");
        const kept = await (await fetch(ORIGIN + "/api/switches")).json();
        assert.deepEqual(kept, { switches: [{ address: SILENT_SWITCH, community: "crew-ro" }] });

        await page.fill("#switchAddresses", "192.168.77.2\n8.8.8.8");
        await page.click("#saveSwitches");
        await page.waitForSelector("#switchError:not([hidden])");
        assert.match(await page.textContent("#switchError"), /8\.8\.8\.8/);
        assert.deepEqual(await (await fetch(ORIGIN + "/api/switches")).json(), kept, "nothing saved");

        await page.click("#lookUpPorts");
        const problem = page.locator("#switchProblems li");
        await problem.first().waitFor({ timeout: 15000 });
        const said = await problem.first().textContent();
        assert.ok(said.includes(SILENT_SWITCH) && said.includes(NO_ANSWER), said);
    });

    test("a found port shows in the device row as found, a label wins, and the tag dialog is prefilled", async () => {
        const answer = {
            at: Date.now(), busy: false, problems: [],
            ports: { [camera(1)]: found("Gi1/0/17"), [camera(2)]: found("Gi1/0/5", true), [camera(3)]: found("Gi1/0/9") },
        };
        await page.route("**/api/ports", (route) =>
            route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(answer) }));
        await page.click("#lookUpPorts");
        await page.waitForFunction((ip) =>
            [...document.querySelectorAll("#devices tbody tr")].some((tr) =>
                tr.cells[0].textContent === ip && tr.cells[2].textContent.includes("core-a")), camera(1));
        const table = await deviceTable(page);
        assert.equal(table[camera(1)][1], "core-a · Gi1/0/17（查到的）");
        assert.equal(table[camera(2)][1], "core-a · Gi1/0/5（查到的，这个口接了好几台）");
        assert.equal(table[camera(3)][1], "lab-sw / 7");

        await page.getByRole("button", { name: `记这根线 ${camera(1)}` }).click();
        await page.waitForFunction(() => document.getElementById("tagDialog").open);
        assert.equal(await page.inputValue("#sw"), "core-a");
        assert.equal(await page.inputValue("#jack"), "Gi1/0/17");
        await page.click('#tagForm button[type="submit"]');
        await page.waitForFunction(() => !document.getElementById("tagDialog").open);
        const book = await readBook();
        assert.equal(book.rows[camera(1)].sw, "core-a");
        assert.equal(book.rows[camera(1)].port, "Gi1/0/17");
        await page.waitForFunction((ip) =>
            [...document.querySelectorAll("#devices tbody tr")].some((tr) =>
                tr.cells[0].textContent === ip && tr.cells[2].textContent === "core-a / Gi1/0/17"), camera(1));

        // The label's own dialog keeps the label, not the found port.
        await page.getByRole("button", { name: `改一下 ${camera(3)}` }).click();
        await page.waitForFunction(() => document.getElementById("tagDialog").open);
        assert.equal(await page.inputValue("#sw"), "lab-sw");
        assert.equal(await page.inputValue("#jack"), "7");
    });
});
