// The online entry page and its hand-off: the same page files served from a
// second loopback origin fill in a plan and hand it, with the sound choices,
// to the local page of the real service, which takes it and starts from it.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { browserMissing, PHONE } from "./support/browser.mjs";
import { serviceMissing, ONLINE, ORIGIN } from "./support/service.mjs";
import { useServiceAndBrowser } from "./support/fixture.mjs";
import { benchMissing, openSite, planList, text, waitText } from "./support/site.mjs";

const skip = serviceMissing() || browserMissing() || benchMissing() || false;

const UNREADABLE = "带过来的 IP 没认出来，请在这里重新填。";

const handoffLink = (plan, audio) =>
    `${ORIGIN}/#config=${encodeURIComponent(JSON.stringify(audio ? { c: plan, a: audio } : { c: plan }))}`;

describe("online entry page and hand-off", { skip }, () => {
    const env = useServiceAndBrowser({ bench: 2, online: true });

    test("a plan filled in online reaches the local page and starts there", async () => {
        const context = await env.browser.newContext();
        const entry = await openSite(env.browser, { context, url: ONLINE + "/" });
        const page = entry.page;
        const sent = [];
        page.on("request", (r) => {
            if (r.url().startsWith(ORIGIN) || r.url().includes("/api/")) sent.push(r.url());
        });

        assert.equal(await text(page, "environment"), "网上入口");
        assert.equal(await page.isVisible("#cloudIntro"), true);
        assert.equal(await text(page, "footerHint"), "下载工具 · 查看工友记录");
        assert.equal(await text(page, "guidance"), "先在工地电脑打开工具，才能看到哪些摄像机连着。");
        assert.equal(await text(page, "runNote"), "用工地电脑来查。");

        await planList(page, env.bench.addresses);
        await page.selectOption("#tone", "triple");
        await page.click("#startBtn");
        await page.waitForFunction(() => document.getElementById("helpDialog").open);
        assert.deepEqual(sent, [], "the online page never calls a service");
        const link = await page.getAttribute("#handoff", "href");
        assert.ok(link.startsWith(ORIGIN + "/#config="), link);
        assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("tolvane.config"))).ips, env.bench.addresses);

        const [tool] = await Promise.all([context.waitForEvent("page"), page.click("#handoff")]);
        await tool.waitForLoadState("load");
        await tool.waitForFunction(() => location.hash === "");
        assert.equal(tool.url(), ORIGIN + "/", "the fragment leaves the address bar");
        assert.equal(await tool.getAttribute("#byList", "aria-pressed"), "true");
        assert.equal(await tool.inputValue("#ipList"), env.bench.addresses.join("\n"));
        assert.equal(await text(tool, "planned"), `共查 ${env.bench.addresses.length} 个 IP`);
        assert.equal(await tool.inputValue("#tone"), "triple");
        assert.equal(await text(tool, "statusText"), "还没开始找", "a hand-off never starts by itself");

        await tool.click("#startBtn");
        await waitText(tool, "statusText", "正在盯着网线", 30000);
        assert.equal(await text(tool, "onlineCount"), String(env.bench.addresses.length));
        await tool.click("#stopBtn");
        await waitText(tool, "statusText", "已停下，下面是上次的结果");

        assert.deepEqual(await entry.problems(), []);
        await context.close();
    });

    test("a hand-off that cannot be used leaves the form as it was", async () => {
        const storedPlan = { mode: "range", start: "10.0.0.1", end: "10.0.0.4", ips: [], method: "icmp", port: 554 };
        const many = Array.from({ length: 600 }, (_, i) => `10.2.${i >> 8}.${i & 255}`);
        const cases = [
            ["not JSON", `${ORIGIN}/#config=%7Bnot`],
            ["600 addresses", handoffLink({ mode: "list", ips: many, method: "icmp", port: 0 })],
            ["no plan at all", handoffLink(undefined, { enabled: false })],
        ];
        for (const [name, url] of cases) {
            const context = await env.browser.newContext();
            await context.addInitScript((plan) => localStorage.setItem("tolvane.config", JSON.stringify(plan)), storedPlan);
            const tab = await openSite(env.browser, { context, url });
            await tab.page.waitForFunction(() => location.hash === "");
            assert.equal(await text(tab.page, "toast"), UNREADABLE, name);
            assert.equal(await text(tab.page, "planned"), "共查 4 个 IP", name);
            assert.equal(await tab.page.inputValue("#start"), "10.0.0.1", name);
            assert.equal(await tab.page.isChecked("#music"), true, name + ": sound choices untouched");
            assert.deepEqual(await tab.problems(), [], name);
            await context.close();
        }
    });

    test("the online page on a phone opens on the label book and ignores a fragment", async () => {
        const tab = await openSite(env.browser, { viewport: PHONE, url: `${ONLINE}/#config=%7B%7D` });
        const { page } = tab;
        assert.equal(await page.isVisible("#ledger"), true);
        assert.equal(await page.isHidden("#field"), true);
        assert.equal(await page.getAttribute("#tabBook", "aria-pressed"), "true");
        assert.equal(await text(page, "tabField"), "电脑怎么找线");
        assert.equal(await text(page, "subtitle"), "手机上可以看、记、改网线。拔线找 IP，请用接到监控交换机的电脑。");
        assert.equal(await page.isHidden("#toast"), true);
        assert.ok(page.url().endsWith("#config=%7B%7D"));
        assert.deepEqual(await tab.problems(), []);
        await tab.context.close();
    });
});
