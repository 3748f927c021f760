// The "交换机" section with a v3-only switch (net-snmp's snmpd, one
// createUser) in Chromium against the real service: the list switched to
// v3, saved with its passwords, answered without them, the saved ones shown
// as "已保存" after a reload, a rename saved without retyping them, and the
// camera's port found over SNMPv3; a switch found behind another added in one
// click waits for the passwords, which the page never holds.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { browserMissing } from "./support/browser.mjs";
import { ORIGIN, serviceMissing } from "./support/service.mjs";
import { useServiceAndBrowser } from "./support/fixture.mjs";
import { benchMissing, camera, deviceTable, macOf, openSite, planList, waitText } from "./support/site.mjs";
import { startSwitch, switchMissing } from "./support/switchsim.mjs";

const skip = serviceMissing() || browserMissing() || benchMissing() || switchMissing() || false;

const WATCHING = "正在盯着网线";
const CORE = "192.168.77.2";
const BEHIND = "192.168.77.9";  // an unlisted switch seen behind the core's uplink
const RETYPE = "新加的交换机也用这个 SNMPv3 用户：密码只存在已保存的那几台上，请再填一次密码，然后点“保存并查插孔”。";
const AUTH_PASS = "crew-auth-pass";
const PRIV_PASS = "crew-priv-pass";
const switchField = (page, n, field) => page.locator(`#switchRows input[data-row="${n}"][data-field="${field}"]`);
const kept = async () => (await (await fetch(ORIGIN + "/api/switches")).json()).switches;

describe("a v3-only switch through the page", { skip }, () => {
    const env = useServiceAndBrowser({ bench: 1 });
    let sw;
    let page;

    before(async () => {
        sw = await startSwitch({
            ns: "swv3", address: CORE, name: "core-v3", ports: { 7: [macOf(1)] },
            v3User: { user: "crew-ro", auth: "SHA-256", authPassword: AUTH_PASS, priv: "AES", privPassword: PRIV_PASS },
        });
    });
    after(() => sw?.stop());

    test("the list is saved as v3, its passwords never come back, and the port is found", async () => {
        ({ page } = await openSite(env.browser));
        await page.click("#switchDetails summary");
        assert.equal(await page.isVisible("#v3Fields"), false, "v2c is the default");
        await page.check("#snmpV3");
        assert.equal(await page.isVisible("#switchCommunity"), false, "no community in v3");
        assert.equal(await switchField(page, 0, "community").isVisible(), false);
        await switchField(page, 0, "address").fill(CORE);
        await switchField(page, 0, "name").fill("A柜");
        await page.fill("#v3User", "crew-ro");
        await page.selectOption("#v3Auth", "sha256");
        await page.selectOption("#v3Priv", "aes");
        assert.equal(await page.getAttribute("#v3AuthPassword", "type"), "password");
        // Too short: the page says so before the service is asked.
        await page.fill("#v3AuthPassword", "short");
        await page.click("#lookUpPorts");
        await waitText(page, "switchError", "SNMPv3 的密码要填 8 到 64 个英文字母、数字或符号");
        await page.fill("#v3AuthPassword", AUTH_PASS);
        await page.fill("#v3PrivPassword", PRIV_PASS);
        await page.click("#lookUpPorts");
        await page.waitForFunction(() => document.getElementById("switchSummary").textContent === "交换机查插孔（1 台）");
        const v3 = { address: CORE, version: 3, user: "crew-ro", auth: "sha256", priv: "aes", name: "A柜" };
        assert.deepEqual(await kept(), [v3]);
        assert.equal(await page.inputValue("#v3AuthPassword"), "", "the typed password is not kept on the page");
        assert.equal(await page.getAttribute("#v3PrivPassword", "placeholder"), "已保存");

        // After a reload: v3 chosen, the user and protocols back, the passwords only as "已保存".
        await page.reload();
        await page.waitForFunction(() => document.body.dataset.ready === "true");
        await page.waitForFunction(() => document.getElementById("snmpV3").checked);
        assert.equal(await page.inputValue("#v3User"), "crew-ro");
        assert.equal(await page.inputValue("#v3Auth"), "sha256");
        assert.equal(await page.inputValue("#v3AuthPassword"), "");
        assert.equal(await page.getAttribute("#v3AuthPassword", "placeholder"), "已保存");
        const html = await page.content();
        assert.equal(html.includes(AUTH_PASS) || html.includes(PRIV_PASS), false, "no password in the page");

        // A rename without retyping the passwords keeps them: the port is found over v3.
        await switchField(page, 0, "name").fill("B柜");
        await switchField(page, 0, "name").press("Enter");
        await page.waitForFunction(() => document.getElementById("switchUnsaved").hidden);
        assert.deepEqual(await kept(), [{ ...v3, name: "B柜" }]);
        await planList(page, env.bench.addresses);
        await page.click("#startBtn");
        await waitText(page, "statusText", WATCHING, 30000);
        await page.waitForFunction((ip) =>
            [...document.querySelectorAll("#devices tbody tr")].some((tr) => tr.cells[0].textContent === ip && tr.cells[2].textContent === "查到B柜 · 07"),
        camera(1), { timeout: 30000 }).catch(async (err) => {
            throw new Error(`${JSON.stringify(await deviceTable(page))}; problems ${await page.locator("#switchProblems").textContent()} (${err.message})`);
        });
    });

    test("a switch behind an uplink, added in one click, waits for the passwords and is then saved as v3", async () => {
        const v3 = { version: 3, user: "crew-ro", auth: "sha256", priv: "aes" };
        // The service's answer as a lookup that saw a switch behind the core gives it.
        const answer = {
            at: Date.now(), busy: false,
            problems: [{ switch: CORE, message: "后面还有一台交换机：edge-9，把它加进列表才查得到" }],
            ports: { [camera(1)]: { switch: CORE, name: "core-v3", port: "Gi1/0/48", shared: true,
                behind: { name: "edge-9", port: "g1", address: BEHIND } } },
        };
        await page.route("**/api/ports", (route) => route.fulfill({ json: answer }));
        await page.evaluate(() => document.getElementById("switchDetails").open = true);
        const add = page.getByRole("button", { name: `把 ${BEHIND} 加进交换机列表` });
        await add.click();
        await waitText(page, "switchError", RETYPE);
        assert.equal(await switchField(page, 1, "address").inputValue(), BEHIND);
        assert.equal(await page.evaluate(() => document.activeElement.id), "v3AuthPassword");
        assert.equal((await kept()).length, 1, "nothing sent without the passwords");

        await page.unroute("**/api/ports");
        await page.fill("#v3AuthPassword", AUTH_PASS);
        await page.fill("#v3PrivPassword", PRIV_PASS);
        await page.click("#lookUpPorts");
        await page.waitForFunction(() => document.getElementById("switchSummary").textContent.startsWith("交换机查插孔（2 台）"));
        assert.deepEqual(await kept(), [{ address: CORE, ...v3, name: "B柜" }, { address: BEHIND, ...v3 }]);
        assert.equal(await page.textContent("#switchError"), "");
    });
});
