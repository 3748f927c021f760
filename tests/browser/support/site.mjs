// A small camera bench for the site panel's browser tests, laid out like the
// engine's Bench of tests/netlab: cameras 1..n at 192.168.77.(10+n), each in
// its own namespace behind a veth ("cable") enslaved to a bridge of the site.
// Pull = the site end of the cable down; plug = up. Only inside the sandbox.
import { execFileSync } from "node:child_process";
import { existsSync, writeFileSync } from "node:fs";
import { ORIGIN } from "./service.mjs";
import { DESKTOP, timedOut, watchProblems } from "./browser.mjs";

const SUBNET = "192.168.77";
const BRIDGE = "vlbr0";

/** Why no camera bench can be built here, or "" when it can. */
export function benchMissing() {
    if (process.env.VANTOOR_IN_SANDBOX !== "1") return "run through tests/sandbox.sh (ctest does)";
    if (!["/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip"].some(existsSync)) return "ip is not installed";
    return "";
}

const ipBatch = (lines, netns) =>
    execFileSync("ip", [...(netns ? ["-n", netns] : []), "-batch", "-"], { input: lines.join("\n") + "\n" });

export const camera = (n) => `${SUBNET}.${10 + n}`;
const cable = (n) => `vlcab${n}`;
/** Camera n's MAC address as bytes: locally administered, unique on the bench, for the simulated switches' tables. */
export const macOf = (n) => [0x02, 0x77, 0, 0, n >> 8, n & 0xff];
const macText = (n) => macOf(n).map((b) => b.toString(16).padStart(2, "0")).join(":");

/** Builds `count` cameras that answer pings. */
export function buildBench(count) {
    // Chromium drops every connection and request in flight (ERR_NETWORK_CHANGED)
    // whenever an address of the computer changes. With IPv6 on, each cable
    // gets a link-local address some time after it comes up and loses it when
    // pulled, so the page's loads and polls would fail at random. The bench
    // speaks IPv4 only, and the sandbox's network is the test's own.
    for (const conf of ["all", "default"]) writeFileSync(`/proc/sys/net/ipv6/conf/${conf}/disable_ipv6`, "1");
    ipBatch([`link add ${BRIDGE} type bridge`, `addr add ${SUBNET}.1/24 dev ${BRIDGE}`, `link set ${BRIDGE} up`]);
    for (let n = 1; n <= count; n++) {
        execFileSync("ip", ["netns", "add", `cam${n}`]);
        ipBatch([
            `link add ${cable(n)} type veth peer name eth0 address ${macText(n)} netns cam${n}`,
            `link set ${cable(n)} master ${BRIDGE}`,
            `link set ${cable(n)} up`,
        ]);
        ipBatch([`addr add ${camera(n)}/24 dev eth0`, "link set eth0 up", "link set lo up"], `cam${n}`);
    }
    return {
        addresses: Array.from({ length: count }, (_, i) => camera(i + 1)),
        pull: (...cams) => ipBatch(cams.map((n) => `link set ${cable(n)} down`)),
        plug: (...cams) => ipBatch(cams.map((n) => `link set ${cable(n)} up`)),
    };
}

/**
 * Opens the local page with watches on CSP violations and page errors, and
 * with the page's audio instrumented: every scheduled note is recorded in
 * window.__notes as {frequency, at} (at on the audio clock).
 */
export async function openSite(browser, { viewport = DESKTOP, url = ORIGIN + "/", context } = {}) {
    const ctx = context ?? (await browser.newContext({ viewport }));
    const page = await ctx.newPage();
    const watch = await watchProblems(page);
    await page.addInitScript(() => {
        window.__notes = [];
        const start = OscillatorNode.prototype.start;
        OscillatorNode.prototype.start = function (when) {
            window.__notes.push({ frequency: this.frequency.value, at: when });
            return start.call(this, when);
        };
    });
    await page.goto(url);
    await page.waitForLoadState("load");
    // The page's parts are mounted once its entry module has run to the end;
    // if it never does, say what the page reported instead of a later mismatch.
    await page.waitForFunction(() => document.body.dataset.ready === "true", null, { timeout: 10000 }).catch(async (err) => {
        throw timedOut(page, `the page did not finish mounting: ${(await watch.all()).join("; ")}`, err);
    });
    return {
        page,
        context: ctx,
        notes: () => page.evaluate(() => window.__notes.map((n) => n.frequency)),
        problems: watch.all,
    };
}

export const text = (page, id) => page.textContent(`#${id}`);

/** Waits until the element's text is exactly `expected`. */
export async function waitText(page, id, expected, timeout = 15000) {
    try {
        await page.waitForFunction(([i, t]) => document.getElementById(i)?.textContent === t, [id, expected], { timeout });
    } catch (err) {
        const shown = await text(page, id).catch(() => "(unreadable)");
        throw timedOut(page, `#${id} shows ${JSON.stringify(shown)}, not ${JSON.stringify(expected)}`, err);
    }
}

/** Waits for the alert dialog to be open and returns its title and addresses. */
export async function openAlert(page, timeout = 15000) {
    await page.waitForFunction(() => document.getElementById("alertDialog").open, null, { timeout });
    return {
        title: await text(page, "alertTitle"),
        ips: await page.locator("#alertIPs .bigip").allTextContents(),
        hint: await text(page, "alertHint"),
    };
}

/** Fills the plan form in list mode with these addresses. */
export async function planList(page, addresses) {
    await page.click("#byList");
    await page.fill("#ipList", addresses.join("\n"));
}

/** The device table as {address: [chip, label]}. */
export async function deviceTable(page) {
    return page.evaluate(() => Object.fromEntries([...document.querySelectorAll("#devices tbody tr")].map((tr) => {
        const cells = tr.querySelectorAll("td");
        return [cells[0].textContent, [cells[1].textContent, cells[2].textContent]];
    })));
}

/** Waits until the service's own state meets `condition`, to know a drop has happened there. */
export async function waitService(condition, what, timeout = 15000) {
    for (const deadline = Date.now() + timeout; ; await new Promise((resolve) => setTimeout(resolve, 200))) {
        const state = await (await fetch(ORIGIN + "/api/state")).json();
        if (condition(state)) return state;
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    }
}

/** A condition for waitService: the device of `ip` is in `state`. */
export const deviceIs = (ip, state) => (s) => s.devices?.find((d) => d.ip === ip)?.state === state;
