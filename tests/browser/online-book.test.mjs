// The label book tab on the online entry page: the same page files from
// another origin show the browser's cached ledger and need a login to write.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { browserMissing, watchProblems } from "./support/browser.mjs";
import { ONLINE, row, serviceMissing } from "./support/service.mjs";
import { useServiceAndBrowser } from "./support/fixture.mjs";

const skip = serviceMissing() || browserMissing() || false;

describe("label book on the online entry page", { skip }, () => {
    const env = useServiceAndBrowser({ online: true });

    /** Opens the env.online page's ledger tab with these local-storage items already stored. */
    async function openOnline(items = {}) {
        const context = await env.browser.newContext();
        const page = await context.newPage();
        const watch = await watchProblems(page);
        const serverCalls = [];
        page.on("request", (r) => {
            if (new URL(r.url()).pathname.startsWith("/api/") || !r.url().startsWith(ONLINE)) serverCalls.push(r.url());
        });
        await page.addInitScript((stored) => {
            for (const [key, value] of Object.entries(stored)) localStorage.setItem("tolvane." + key, JSON.stringify(value));
        }, items);
        await page.goto(ONLINE + "/");
        await page.click("#tabBook");
        await page.waitForSelector("#ledger:not([hidden])");
        return { page, context, watch, serverCalls };
    }

    test("without a login it shows the login and no add button", async () => {
        const { page, context, watch, serverCalls } = await openOnline();
        assert.equal(await page.textContent("#bookTitle"), "工友们一起记的线");
        assert.equal(await page.textContent("#cloudState"), "用工友账号登录，就能看到大家记下的线。");
        assert.equal(await page.isVisible("#addTag"), false);
        assert.equal(await page.isVisible("#loginBtn"), true);
        assert.equal(await page.isVisible("#syncBtn"), false);
        assert.equal(await page.isVisible("#logoutBtn"), false);
        assert.match(await page.textContent("#labels .empty"), /^登录就能看工友记的线用施工组拿到的账号和密码就能打开。$/);
        await page.fill("#labelSearch", "x");
        assert.match(await page.textContent("#labels .empty"), /^没找到你搜的这根线用施工组拿到的账号和密码就能打开。$/);
        assert.deepEqual(serverCalls, [], "the online page never calls the local service");
        assert.deepEqual(await watch.all(), []);
        await context.close();
    });

    test("with a login it lists the cached ledger and saves into it", async () => {
        const cached = { "192.168.1.9": row("Edge", "2", "门卫室", { rev: "r3", dirty: false }) };
        const { page, context, watch, serverCalls } = await openOnline({ session: "Bearer t1", "phone-book": cached });
        assert.equal(await page.isVisible("#loginBtn"), false);
        assert.equal(await page.isVisible("#syncBtn"), true);
        assert.equal(await page.isVisible("#logoutBtn"), true);
        assert.match(await page.textContent("#labels tbody tr"), /192\.168\.1\.9.*Edge \/ 2.*门卫室.*已存到网上.*改一下/);

        await page.click("#addTag");
        await page.fill("#tagIP", "192.168.1.30");
        await page.fill("#sw", "F 柜");
        await page.fill("#jack", "7");
        await page.click("#tagForm button[type=submit]");
        await page.waitForFunction(() => !document.getElementById("tagDialog").open);

        const book = await page.evaluate(() => JSON.parse(localStorage.getItem("tolvane.phone-book")));
        assert.deepEqual(Object.keys(book).sort(), ["192.168.1.30", "192.168.1.9"]);
        assert.deepEqual({ ...book["192.168.1.30"], at: 0 }, { sw: "F 柜", port: "7", note: "", rev: "", dirty: true, at: 0 });
        assert.deepEqual(book["192.168.1.9"], cached["192.168.1.9"]);
        assert.deepEqual(await page.locator("#labels td.ip").allTextContents(), ["192.168.1.9", "192.168.1.30"]);
        assert.equal(await page.textContent("#toast"), "已保存 192.168.1.30 · F 柜 / 7");
        assert.deepEqual(serverCalls, []);
        assert.deepEqual(await watch.all(), []);
        await context.close();
    });
});
