// Drop alerts and the sound panel in Chromium against the real service: an
// alert that waits behind the tag dialog, drops looked at again from the event
// list, the sound switch, the test button and stored sound choices.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { browserMissing } from "./support/browser.mjs";
import { serviceMissing } from "./support/service.mjs";
import { useServiceAndBrowser } from "./support/fixture.mjs";
import {
    benchMissing, camera, deviceIs, openAlert, openSite, planList, text, waitService, waitText,
} from "./support/site.mjs";

const skip = serviceMissing() || browserMissing() || benchMissing() || false;

const DOUBLE_TONE = [740, 960];
const TRIPLE_TONE = [740, 880, 990];
const dialogOpen = (page, id) => page.evaluate((i) => document.getElementById(i).open, id);

describe("drop alerts and sound", { skip }, () => {
    const env = useServiceAndBrowser({ bench: 3 });

    test("alerts wait for other dialogs, drops can be looked at again, the switch silences only the chime", async () => {
        const context = await env.browser.newContext();
        // A stored tone that is none of the three, and no `enabled`: played as double, switch on.
        await context.addInitScript(() => {
            if (!sessionStorage.getItem("primed")) {
                localStorage.setItem("tolvane.audio", JSON.stringify({ tone: "bell", volume: 30 }));
                sessionStorage.setItem("primed", "1");
            }
        });
        const tab = await openSite(env.browser, { context });
        const { page } = tab;
        assert.equal(await page.inputValue("#tone"), "double");
        assert.equal(await page.isChecked("#music"), true);
        assert.equal(await text(page, "volValue"), "30%");

        await planList(page, env.bench.addresses);
        await page.click("#startBtn");
        await waitText(page, "statusText", "正在盯着网线", 30000);

        // A drop while the tag dialog is open chimes at once and is shown once it closes.
        await page.click(`#devices button[data-tag="${camera(1)}"]`);
        assert.equal(await dialogOpen(page, "tagDialog"), true);
        env.bench.pull(2);
        await waitService(deviceIs(camera(2), "offline"), "the drop");
        await page.waitForFunction(() => window.__notes.length === 2);
        assert.deepEqual(await tab.notes(), DOUBLE_TONE);
        assert.equal(await dialogOpen(page, "alertDialog"), false);
        await page.click('#tagDialog button[data-close="tagDialog"]');
        assert.deepEqual((await openAlert(page)).ips, [camera(2)]);
        await page.keyboard.press("Escape");
        await page.waitForFunction(() => !document.getElementById("alertDialog").open);

        // The event list: a return opens the tag dialog with its time, a drop its alert again.
        env.bench.plug(2);
        await waitText(page, "onlineCount", "3");
        await page.click('#events .evt:first-child button[data-event]');
        assert.match(await text(page, "tagStatus"), /^这个 IP 在 \d\d:\d\d:\d\d 又连上了。$/);
        assert.equal(await text(page, "tagTitle"), camera(2));
        await page.click('#tagDialog button[data-close="tagDialog"]');
        await page.click('#events .evt:nth-child(2) button[data-event]');
        const again = await openAlert(page);
        assert.deepEqual(again.ips, [camera(2)]);
        assert.equal(again.hint, "这个 IP 又连上了。看看线插在哪台交换机的几号孔，把它记下来。");
        await page.click("#ack");
        assert.equal(await tab.notes().then((n) => n.length), 2, "looking again does not chime");

        // Switch off: the alert still opens, silently; the test button still plays.
        await page.locator("#music").setChecked(false, { force: true });
        assert.equal(await text(page, "soundNote"), "声音已关。掉线时，屏幕照样会弹出 IP。");
        assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem("tolvane.audio"))).enabled, false);
        env.bench.pull(3);
        assert.deepEqual((await openAlert(page)).ips, [camera(3)]);
        assert.equal((await tab.notes()).length, 2);
        await page.click("#ack");
        await page.selectOption("#tone", "triple");
        await page.click("#trySound");
        await waitText(page, "soundNote", "试听结束。响铃开关还关着，掉线时只弹窗。");
        assert.deepEqual((await tab.notes()).slice(2), TRIPLE_TONE);
        await page.locator("#music").setChecked(true, { force: true });
        await page.click("#trySound");
        await waitText(page, "soundNote", "掉线时就响这个声音。");
        await page.getByRole("slider", { name: "音量" }).fill("0");
        assert.equal(await text(page, "volValue"), "0%");
        await page.click("#trySound");
        await waitText(page, "soundNote", "现在音量是 0。把音量往右拉，再听一下。");
        env.bench.plug(3);

        // The choices survive a reload.
        await page.reload();
        assert.equal(await page.inputValue("#tone"), "triple");
        assert.equal(await text(page, "volValue"), "0%");
        assert.deepEqual(await tab.problems(), []);
        await context.close();
    });
});
