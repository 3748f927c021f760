// The site panel used as a crew member uses it, in Chromium against the real
// service on a camera bench: an alert that arrives with a new session, the
// toast over an open alert, the chime after a reload, the first click after a
// reload, and a lost service at desktop and phone sizes.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { browserMissing, PHONE } from "./support/browser.mjs";
import { ORIGIN, serviceMissing } from "./support/service.mjs";
import { useServiceAndBrowser } from "./support/fixture.mjs";
import {
    benchMissing, camera, deviceIs, openAlert, openSite, planList, text, waitService, waitText,
} from "./support/site.mjs";

const skip = serviceMissing() || browserMissing() || benchMissing() || false;

const SMALL_DESKTOP = { width: 1280, height: 800 };
const WATCHING = "正在盯着网线";
const LOST = "电脑上的找线工具断开了";
const LOST_GUIDANCE = "重新打开“启动Vantoor”。连上后就能继续看。";
const RESTORED_HINT = "这个 IP 又连上了。看看线插在哪台交换机的几号孔，把它记下来。";
const TAG_RESTORED = "它又连上了。记下刚才动的是哪台交换机、哪个孔。";
const PRESS_TEST = "点一下“听一下”，让这个页面可以响铃。";
const DOUBLE_TONE = [740, 960];

const post = (route, body) =>
    fetch(`${ORIGIN}/api/${route}`, {
        method: "POST",
        headers: { "X-Rorar-Client": "1", "Content-Type": "application/json" },
        body: JSON.stringify(body),
    });

/** Whether the element lies wholly inside the viewport. */
const inView = (page, selector) =>
    page.locator(selector).evaluate((el) => {
        const box = el.getBoundingClientRect();
        return box.height > 0 && box.top >= 0 && box.bottom <= innerHeight && box.left >= 0 && box.right <= innerWidth;
    });

describe("the site panel in the field", { skip }, () => {
    const env = useServiceAndBrowser({ bench: 3 });
    let tab;

    test("a new session and a drop in one poll make a working alert; the return toast shows above it", async () => {
        tab = await openSite(env.browser, { viewport: SMALL_DESKTOP });
        const { page } = tab;
        await planList(page, env.bench.addresses);
        await page.click("#startBtn");
        await waitText(page, "statusText", WATCHING, 30000);
        await page.waitForFunction(() => {
            const box = document.getElementById("strip").getBoundingClientRect();
            return box.top >= 0 && box.bottom <= innerHeight;
        }, null, { timeout: 5000 });

        env.bench.pull(1);
        assert.deepEqual((await openAlert(page)).ips, [camera(1)]);

        // Polls fail while the service gets a new session in which camera 2 drops:
        // the first good poll brings the new session number and the drop together.
        await page.route("**/api/state", (route) => route.abort());
        await waitText(page, "statusText", LOST);
        env.bench.plug(1);
        assert.equal((await post("stop", {})).ok, true);
        const plan = { mode: "list", start: "", end: "", ips: env.bench.addresses, method: "icmp", port: 0 };
        assert.equal((await post("start", plan)).ok, true);
        await waitService((s) => s.ready && s.devices.every((d) => d.state === "online"), "the new session watching");
        env.bench.pull(2);
        await waitService(deviceIs(camera(2), "offline"), "the drop in the new session");
        await page.unroute("**/api/state");
        await page.waitForFunction((ip) => document.getElementById("alertIPs").textContent === ip, camera(2));
        assert.equal(await page.getByRole("dialog", { name: `这个 IP 掉线了 ${camera(2)}` }).isVisible(), true);

        env.bench.plug(2);
        await waitText(page, "alertHint", RESTORED_HINT);
        assert.match(await page.getAttribute("#alertDialog", "class"), /\brestored\b/);
        await waitText(page, "toast", "又连上了：" + camera(2));
        const toastOnTop = await page.evaluate(() => {
            const bar = document.getElementById("toast");
            const box = bar.getBoundingClientRect();
            return bar.contains(document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2));
        });
        assert.equal(toastOnTop, true, "the toast is the top element at its centre");

        await page.click("#tagAlert");
        assert.equal(await text(page, "tagStatus"), TAG_RESTORED);
        await page.fill("#sw", "A 柜");
        await page.fill("#jack", "02");
        await page.click("#tagForm button[type=submit]");
        await page.waitForFunction(() => !document.getElementById("tagDialog").open);
        // Focus goes back to the cable's row, named with its address, not to the top of the page.
        await page.waitForFunction(() => document.activeElement !== document.body);
        assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), `改一下 ${camera(2)}`);
    });

    test("after a reload the strip says the page cannot sound, and the first click brings the chime back", async () => {
        const { page } = tab;
        await page.reload();
        await waitText(page, "statusText", WATCHING);
        await page.waitForSelector("#soundBlocked:not([hidden])");
        assert.equal(await text(page, "soundBlocked"), PRESS_TEST);
        assert.equal(await inView(page, "#soundBlocked"), true);

        env.bench.pull(3);
        assert.deepEqual((await openAlert(page)).ips, [camera(3)]);
        assert.deepEqual(await tab.notes(), [], "no chime before any user action");
        await page.click("#ack");
        await page.waitForSelector("#soundBlocked", { state: "hidden" });

        env.bench.plug(3);
        await waitService(deviceIs(camera(3), "online"), "camera 3 back");
        env.bench.pull(3);
        assert.deepEqual((await openAlert(page)).ips, [camera(3)]);
        assert.deepEqual(await tab.notes(), DOUBLE_TONE);
        await page.click("#ack");
        env.bench.plug(3);
        await waitText(page, "onlineCount", "3");
    });

    test("after a reload the first click, which unlocks the sound, opens the dialog it aimed at", async () => {
        // The browser keeps its default autoplay policy: the page can sound only after a user's action.
        const { page } = tab;
        await page.reload();
        await waitText(page, "statusText", WATCHING);
        await page.waitForSelector("#soundBlocked:not([hidden])");
        const tagButton = page.getByRole("button", { name: `记这根线 ${camera(1)}` });
        await tagButton.click();
        await page.waitForFunction(() => document.getElementById("tagDialog").open, null, { timeout: 5000 });
        assert.equal(await text(page, "tagTitle"), camera(1));
        // The press did unlock the sound: the warning goes once the click is done.
        await page.waitForSelector("#soundBlocked", { state: "hidden" });
        await page.click('#tagDialog button[data-close="tagDialog"]');
    });

    test("a lost service is unmistakable and in view at desktop and phone sizes", async () => {
        const { page } = tab;
        for (const [name, viewport] of [["desktop", SMALL_DESKTOP], ["phone", PHONE]]) {
            await page.setViewportSize(viewport);
            await page.evaluate(() => scrollTo(0, document.documentElement.scrollHeight));
            await page.route("**/api/state", (route) => route.abort());
            await page.waitForSelector("#strip.lost");
            assert.equal(await text(page, "statusText"), LOST, name);
            assert.equal(await text(page, "guidance"), LOST_GUIDANCE, name);
            for (const id of ["statusText", "guidance"]) assert.equal(await inView(page, `#${id}`), true, `${name}: ${id}`);
            const dimmed = await page.locator("#strip .counters").evaluate((el) => Number(getComputedStyle(el).opacity));
            assert.ok(dimmed < 0.6, `${name}: counters dimmed, opacity ${dimmed}`);

            await page.unroute("**/api/state");
            await page.waitForSelector("#strip:not(.lost)");
            assert.equal(await text(page, "statusText"), WATCHING, name);
        }
        assert.deepEqual(await tab.problems(), []);
    });
});
