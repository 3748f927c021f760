// The plan form in Chromium: the plan line as the user types, the stored plan,
// the list file picker and its size limit. No session is ever started here.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { browserMissing, openPage } from "./support/browser.mjs";
import { serviceMissing } from "./support/service.mjs";
import { useServiceAndBrowser } from "./support/fixture.mjs";

const skip = serviceMissing() || browserMissing() || false;

const FILE_LIMIT = 131072;
const TOO_BIG = "文件太大了。把要查的 IP 直接粘贴进来，一次最多 512 个。";
const BAD_RANGE = "请照摄像机的 IP 填四组数字，中间用点隔开，比如 192.168.177.11。只查工地内网的 IP。";

const text = (page, id) => page.textContent(`#${id}`);
const errorLine = async (page) => ((await page.isHidden("#configError")) ? "" : text(page, "configError"));

/** A list file of exactly `size` bytes: three addresses, then blanks. */
function listFile(size) {
    const head = "IP地址\n192.168.1.2，192.168.1.3\n192.168.1.2\n";
    const bytes = Buffer.from(head);
    return { name: "ips.txt", mimeType: "text/plain", buffer: Buffer.concat([bytes, Buffer.alloc(size - bytes.length, " ")]) };
}

describe("plan form", { skip }, () => {
    const env = useServiceAndBrowser();

    test("the plan line follows typing; errors show once the form was touched", async () => {
        const tab = await openPage(env.browser);
        const { page } = tab;
        assert.equal(await text(page, "planned"), "共查 170 个 IP");
        await page.fill("#end", "192.168.177.11");
        assert.equal(await text(page, "planned"), "共查 1 个 IP");
        await page.fill("#start", "192.168.177.300");
        assert.equal(await text(page, "planned"), "还没查");
        assert.equal(await errorLine(page), BAD_RANGE);

        await page.click("#methodDetails summary");
        await page.selectOption("#method", "tcp");
        assert.equal(await page.isVisible("#portField"), true);
        await page.fill("#servicePort", "8554");
        assert.equal(await text(page, "methodDescription"), "服务号 8554");
        await page.fill("#start", "192.168.177.11");
        await page.fill("#servicePort", "");
        assert.equal(await errorLine(page), "请照摄像机设置填服务端口号，只能填 1 到 65535 的整数。");
        await page.selectOption("#method", "icmp");
        assert.equal(await errorLine(page), "");
        assert.equal(await text(page, "methodDescription"), "换个查法");

        // Start on a bad plan shows its message and sends nothing (the page test guard would see it).
        await page.click("#byList");
        await page.click("#startBtn");
        assert.equal(await errorLine(page), "先粘贴要找的 IP，也可以选一个每行写一个 IP 的文件。");
        assert.deepEqual(await tab.problems(), []);
        await tab.context.close();
    });

    test("a stored plan that fails is shown quietly until the first keystroke", async () => {
        const context = await env.browser.newContext();
        await context.addInitScript(() => localStorage.setItem("tolvane.config", JSON.stringify(
            { mode: "list", start: "", end: "", ips: ["10.0.0.1", "8.8.8.8"], method: "tcp", port: 0 })));
        const page = await context.newPage();
        await page.goto("http://127.0.0.1:17671/");
        await page.waitForLoadState("load");
        assert.equal(await page.getAttribute("#byList", "aria-pressed"), "true");
        assert.equal(await page.inputValue("#ipList"), "10.0.0.1\n8.8.8.8");
        assert.equal(await page.inputValue("#servicePort"), "554", "an empty port comes back as 554");
        assert.equal(await page.inputValue("#start"), "192.168.177.11", "an empty start comes back as the example");
        assert.equal(await text(page, "planned"), "还没查");
        assert.equal(await errorLine(page), "");
        await page.press("#ipList", "End");
        await page.type("#ipList", " ");
        assert.equal(await errorLine(page), "这个 IP 填错了，或不属于内网：8.8.8.8");
        await context.close();
    });

    test("a list file up to the limit replaces the list; a larger one is refused", async () => {
        const tab = await openPage(env.browser);
        const { page } = tab;
        await page.click("#byList");
        await page.fill("#ipList", "10.9.9.9");
        await page.setInputFiles("#listFile", listFile(FILE_LIMIT + 1));
        assert.equal(await errorLine(page), TOO_BIG);
        assert.equal(await page.inputValue("#ipList"), "10.9.9.9");
        assert.equal(await page.evaluate(() => document.getElementById("listFile").files.length), 0);

        await page.setInputFiles("#listFile", listFile(FILE_LIMIT));
        await page.waitForFunction(() => document.getElementById("ipList").value.startsWith("IP地址"));
        assert.equal(await text(page, "planned"), "共查 2 个 IP");
        assert.equal(await errorLine(page), "");
        // The same file again is read again.
        await page.fill("#ipList", "");
        await page.setInputFiles("#listFile", listFile(FILE_LIMIT));
        await page.waitForFunction(() => document.getElementById("ipList").value !== "");
        assert.deepEqual(await tab.problems(), []);
        await tab.context.close();
    });
});
