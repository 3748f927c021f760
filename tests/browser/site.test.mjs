// The site panel in Chromium against the real service watching a simulated
// camera network: start from the page, pull and plug cables, label one from
// its alert, reload, a missed stretch of polls, Stop, and a lost service.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { browserMissing } from "./support/browser.mjs";
import { serviceMissing, startService } from "./support/service.mjs";
import { useServiceAndBrowser } from "./support/fixture.mjs";
import {
    benchMissing, camera, deviceIs, deviceTable, openAlert, openSite, planList, text, waitService,
    waitText,
} from "./support/site.mjs";

const skip = serviceMissing() || browserMissing() || benchMissing() || false;

const WATCHING = "正在盯着网线";
const RESTORED_HINT = "这个 IP 又连上了。看看线插在哪台交换机的几号孔，把它记下来。";
const NOT_RESTORED_HINT = "把刚拔的线插回原孔。等这里显示“又连上了”，再记插孔号。";
const TAG_RESTORED = "它又连上了。记下刚才动的是哪台交换机、哪个孔。";
const LOST = "电脑上的找线工具断开了";
const DOUBLE_TONE = [740, 960];
const ABSENT = "192.168.77.99";
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const counters = (page) =>
    page.evaluate(() => ["totalCount", "onlineCount", "offlineCount", "unknownCount"]
        .map((id) => document.getElementById(id).textContent));
const alertOpen = (page) => page.evaluate(() => document.getElementById("alertDialog").open);

describe("site panel against a camera network", { skip }, () => {
    const env = useServiceAndBrowser({ bench: 4 });

    test("a plan started from the page is watched; pulled cables alert with one chime per alert; reload stays quiet", async () => {
        const tab = await openSite(env.browser);
        const { page } = tab;
        assert.equal(await text(page, "statusText"), "还没开始找");
        assert.equal(await text(page, "planned"), "共查 170 个 IP");
        assert.deepEqual(await counters(page), ["—", "—", "—", "—"]);

        await planList(page, [...env.bench.addresses, ABSENT]);
        assert.equal(await text(page, "planned"), "共查 5 个 IP");
        await page.click("#startBtn");
        await waitText(page, "statusText", WATCHING, 30000);
        assert.deepEqual(await counters(page), ["5", "4", "0", "1"]);
        assert.equal(await page.isVisible("#stopBtn"), true);
        assert.equal(await page.isVisible("#startBtn"), false);
        assert.equal(await page.isDisabled("#ipList"), true, "the plan is locked while it runs");
        const table = await deviceTable(page);
        assert.deepEqual(Object.keys(table), env.bench.addresses, "the default filter hides the address never found");
        assert.ok(Object.values(table).every(([chip, label]) => chip === "连着" && label === "—"));

        // One cable: the alert, its chime, then the return.
        env.bench.pull(1);
        let shown = await openAlert(page);
        assert.deepEqual(shown, { title: "这个 IP 掉线了", ips: [camera(1)], hint: NOT_RESTORED_HINT });
        assert.deepEqual(await tab.notes(), DOUBLE_TONE);
        assert.equal(await text(page, "offlineCount"), "1");
        assert.equal(await page.getAttribute("#offlineCount", "class"), "offlineCount hasLoss");
        env.bench.plug(1);
        await waitText(page, "alertHint", RESTORED_HINT);
        assert.equal(await text(page, "toast"), "又连上了：" + camera(1));

        // Labelled from the alert; the device table shows it.
        await page.click("#tagAlert");
        assert.equal(await alertOpen(page), false);
        assert.equal(await text(page, "tagStatus"), TAG_RESTORED);
        await page.fill("#sw", "A 柜 2 号机");
        await page.fill("#jack", "08");
        await page.click("#tagForm button[type=submit]");
        await page.waitForFunction(() => !document.getElementById("tagDialog").open);
        await page.waitForFunction(() => document.querySelector("#devices tbody tr td:nth-child(3)")?.textContent !== "—");
        assert.deepEqual((await deviceTable(page))[camera(1)], ["连着", "A 柜 2 号机 / 08"]);
        assert.equal(await page.textContent(`#devices button[data-tag="${camera(1)}"]`), "改一下");

        // Two cables within a second: one alert listing both in address order, one chime.
        env.bench.pull(3);
        await sleep(800);
        env.bench.pull(2);
        await waitService((s) => deviceIs(camera(2), "offline")(s) && deviceIs(camera(3), "offline")(s), "two drops");
        await page.waitForFunction(() => document.querySelectorAll("#alertIPs .bigip").length === 2);
        shown = await openAlert(page);
        assert.deepEqual(shown.ips, [camera(2), camera(3)]);
        assert.equal(shown.title, "2 个 IP 一起掉线了");
        assert.equal(await page.isHidden("#tagAlert"), true);
        assert.deepEqual(await tab.notes(), [...DOUBLE_TONE, ...DOUBLE_TONE]);
        await page.click("#ack");
        await sleep(1500);
        assert.equal(await alertOpen(page), false, "nothing else was queued");
        env.bench.plug(2, 3);
        await waitText(page, "onlineCount", "4");

        // A reload handles nothing twice.
        await page.reload();
        await waitText(page, "statusText", WATCHING);
        await sleep(1500);
        assert.equal(await alertOpen(page), false);
        assert.deepEqual(await tab.notes(), []);
        assert.equal(await page.isHidden("#toast"), true, "no return is toasted again");
        assert.ok((await page.locator("#events .evt").count()) >= 4, "the event list keeps the session's events");

        assert.deepEqual(await tab.problems(), []);
        await tab.context.close();
    });

    test("missed polls, Stop and a lost service", async () => {
        // A new tab takes every event of the running session as unread: the earlier drops
        // queue up (merged by the same rule) and the returns are toasted.
        const tab = await openSite(env.browser);
        const { page } = tab;
        await waitText(page, "statusText", WATCHING);
        assert.deepEqual((await openAlert(page)).ips, [camera(1)]);
        assert.match(await text(page, "toast"), /^又连上了：/);
        await page.click("#ack");
        await page.waitForFunction(() => document.querySelectorAll("#alertIPs .bigip").length === 2);
        assert.deepEqual((await openAlert(page)).ips, [camera(2), camera(3)]);
        await page.click("#ack");
        await sleep(1000);
        assert.equal(await alertOpen(page), false);

        // The page loses the service for a while; a drop in that time is alerted afterwards.
        await page.route("**/api/state", (route) => route.abort());
        await waitText(page, "statusText", LOST);
        assert.equal(await text(page, "probeError"), "网页和找线工具断开了。下面显示的是刚才的结果。");
        assert.equal(await text(page, "guidance"), "重新打开“启动Vantoor”。连上后就能继续看。");
        assert.deepEqual(await counters(page), ["5", "4", "0", "1"], "the last good state stays on screen");
        assert.equal(await page.getAttribute("#signal", "class"), "signal");
        env.bench.pull(4);
        await waitService(deviceIs(camera(4), "offline"), "the drop while lost");
        await page.unroute("**/api/state");
        const shown = await openAlert(page);
        assert.deepEqual(shown.ips, [camera(4)]);
        assert.equal(await text(page, "statusText"), WATCHING);
        assert.equal(await page.isHidden("#probeError"), true);
        // The queued alerts of this new tab came before any user action and stayed silent;
        // the first click on "知道了" let the page sound, so this drop chimes.
        assert.deepEqual(await tab.notes(), DOUBLE_TONE);
        await page.click("#ack");
        env.bench.plug(4);
        await waitText(page, "onlineCount", "4");

        await page.click("#stopBtn");
        await waitText(page, "statusText", "已停下，下面是上次的结果");
        assert.equal(await page.isVisible("#startBtn"), true);
        assert.equal(await page.isEnabled("#ipList"), true);
        assert.equal(Object.keys(await deviceTable(page)).length, 4, "the last results stay");
        assert.equal(await text(page, "guidance"), "现在看到的是上次查的结果。再点“开始找线”，会从头查一遍。");

        // The service ends: lost, Start disabled; a new one answers and the page recovers by itself.
        await env.service.stop();
        await waitText(page, "statusText", LOST);
        assert.equal(await page.isDisabled("#startBtn"), true);
        env.service = await startService();
        await waitText(page, "statusText", "还没开始找");
        assert.equal(await page.isEnabled("#startBtn"), true);
        assert.equal(await page.getAttribute("#signal", "class"), "signal");

        assert.deepEqual(await tab.problems(), []);
        await tab.context.close();
    });
});
