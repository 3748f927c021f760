// The label book kept in step with the crew's online ledger, in Chromium over
// HTTPS against the real ledger program behind caddy, from the local page and
// from a phone on the online entry page: login, merge, conflicts, logout, 401
// and a stopped ledger. The ledger's host is not the build's: the service is
// given it at start-up, as a crew running its own site does.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { browserMissing, launchBrowser, timedOut, watchProblems, DESKTOP, PHONE } from "./support/browser.mjs";
import { ORIGIN, readBook, row, saveFromOtherTab, serviceMissing, startService } from "./support/service.mjs";
import { LEDGER_PATH, cutLedger, ledgerMissing, saveTag, servedLedgerOrigin, signIn, startOnlineSite, whereOf } from "./support/ledger.mjs";
import { waitText } from "./support/site.mjs";

const skip = serviceMissing() || browserMissing() || ledgerMissing() || false;

const LEDGER_ORIGIN = "https://vantoor.crew-own-site.test";
const CREW = "vantoor-crew";
const PASSWORD = randomUUID();
const CN_CREW = "三号楼施工组";
const CN_PASSWORD = "摄像机：密码二〇二六";

const KEPT_HERE = " 你记的线还在这台电脑里。";
const UNREACHABLE = "现在连不上网上的记录。等电脑能上网了再试。";
const ONE_CONFLICT = "有 1 根线有两种写法。点“选留哪份”看看。";
const CHANGED_MEANWHILE = "这根线的记录刚被改过。点“现在更新”再看。";
const WAIT_MS = 25000;

const isLedger = (request) => new URL(request.url()).pathname === LEDGER_PATH;

/** What a page sent to the ledger, oldest first, login and logout left out. */
async function syncsSent(requests) {
    const syncs = requests.filter((r) => !new URL(r.url()).search);
    return Promise.all(syncs.map(async (r) => ({
        method: r.method(),
        body: r.postData(),
        contentType: (await r.allHeaders())["content-type"],
        changes: r.postData() ? JSON.parse(r.postData()).changes : null,
    })));
}

/** A wait that, when it times out, also names what failed on the way (failed requests, error answers). */
const waitOn = (page, what, fn, arg) => page.waitForFunction(fn, arg, { timeout: WAIT_MS }).catch((err) => {
    throw timedOut(page, what, err);
});
const waitWhere = (page, ip, where) => waitOn(page, `${ip} never showed "${where}"`, ([a, w]) =>
    [...document.querySelectorAll("#labels tbody tr")].find((tr) => tr.cells[0].textContent === a)?.cells[3].textContent === w,
[ip, where]);
const waitInStep = (page) => waitOn(page, "the ledger never came in step", () =>
    document.getElementById("cloudState").textContent.startsWith("已和工友的记录对好 · "));
const waitState = (page, text) => waitText(page, "cloudState", text, WAIT_MS);
const tableAddresses = (page) => page.locator("#labels td.ip").allTextContents();
const login = (page, { user, password = PASSWORD } = {}) => signIn(page, { user, password, timeout: WAIT_MS });
const session = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("tolvane.session")));

describe("label book synced with the crew's ledger", { skip }, () => {
    let service;
    let site;
    let browser;
    const contexts = [];

    before(async () => {
        service = await startService({ args: ["-ledger-origin", LEDGER_ORIGIN] });
        assert.equal(await servedLedgerOrigin(), LEDGER_ORIGIN);
        site = await startOnlineSite([[CREW, PASSWORD], [CN_CREW, CN_PASSWORD]], LEDGER_ORIGIN);
        browser = await launchBrowser(site.browserArgs);
    });
    after(async () => {
        await browser?.close();
        await site?.stop();
        await service?.stop();
    });

    /** Opens the label tab of the local page (or of the online page), watching problems and ledger requests. */
    async function open({ online = false, context, phone = online } = {}) {
        const ctx = context ?? (await browser.newContext(phone ? { viewport: PHONE, isMobile: true, hasTouch: true } : { viewport: DESKTOP }));
        if (!context) contexts.push(ctx);
        const page = await ctx.newPage();
        const watch = await watchProblems(page);
        const requests = [];
        page.on("request", (r) => isLedger(r) && requests.push(r));
        await page.route("**/api/start", (route) => {
            watch.add("the page tried to start a session");
            return route.abort();
        });
        await page.goto(online ? site.origin + "/" : ORIGIN + "/");
        await page.click("#tabBook");
        await page.waitForSelector("#ledger:not([hidden])");
        return { page, context: ctx, requests, problems: watch.all };
    }

    /** Closes every context opened since the last call, after checking it saw no CSP violation or page error. */
    async function closeAll(...tabs) {
        for (const tab of tabs) assert.deepEqual(await tab.problems(), [], "no CSP violation or page error");
        for (const ctx of contexts.splice(0)) await ctx.close();
    }

    test("login, a saved label sent and confirmed, a colleague's row taken over, a bare GET when nothing is dirty", async () => {
        const tab = await open();
        const { page } = tab;
        await page.click("#loginBtn");
        assert.equal(await page.textContent("#loginTip"), "每台设备只要登录一次。你记的线会自动给工友看。");
        assert.equal(await page.evaluate(() => document.activeElement.id), "pw");
        assert.equal(await page.inputValue("#user"), CREW);

        // A wrong password: the ledger's own message, in the dialog, which stays open and is left empty on closing.
        await page.fill("#pw", "wrong");
        await page.click("#loginForm button[type=submit]");
        await page.waitForSelector("#loginError:not([hidden])");
        assert.notEqual(await page.textContent("#loginError"), "");
        assert.equal(await page.evaluate(() => document.getElementById("loginDialog").open), true);
        assert.equal(await page.isEnabled("#loginForm button[type=submit]"), true);
        await page.click("#loginForm [data-close=loginDialog]");
        assert.equal(await page.inputValue("#pw"), "");
        assert.equal(await session(page), null);

        await login(page);
        assert.match(await session(page), /^Bearer ./);
        assert.equal(await page.isVisible("#loginBtn"), false);
        assert.equal(await page.isVisible("#syncBtn"), true);
        assert.equal(await page.isVisible("#logoutBtn"), true);
        await waitInStep(page);

        await saveTag(page, "192.168.1.20", { port: "08", note: "一楼东门" });
        await waitWhere(page, "192.168.1.20", "已存到网上");
        const auth = await site.api.login(CREW, PASSWORD);
        const ledger = await site.api.rows(auth);
        const stored = (await readBook()).rows["192.168.1.20"];
        assert.deepEqual([stored.sw, stored.port, stored.note, stored.dirty], ["A 柜", "08", "一楼东门", false]);
        assert.equal(stored.rev, ledger["192.168.1.20"].rev, "the ledger's revision");
        assert.ok(stored.rev);
        assert.deepEqual([...new Set(tab.requests.map((r) => new URL(r.url()).origin))], [LEDGER_ORIGIN]);
        const sent = await syncsSent(tab.requests);
        assert.deepEqual(sent.find((s) => s.method === "POST").changes,
            [{ ip: "192.168.1.20", sw: "A 柜", port: "08", note: "一楼东门", base: "" }]);

        // A colleague's row arrives clean at the next sync, which has nothing to send.
        await site.api.send(auth, [{ ip: "192.168.1.30", sw: "B 柜", port: "3", note: "仓库", base: "" }]);
        const before = tab.requests.length;
        await page.click("#syncBtn");
        await waitWhere(page, "192.168.1.30", "已存到网上");
        const taken = (await readBook()).rows["192.168.1.30"];
        assert.deepEqual([taken.sw, taken.port, taken.note, taken.dirty], ["B 柜", "3", "仓库", false]);
        const bare = await syncsSent(tab.requests.slice(before));
        assert.ok(bare.length >= 1);
        for (const s of bare) assert.deepEqual(s, { method: "GET", body: null, contentType: undefined, changes: null });

        // A sync that changes nothing leaves the table as it is: the focus stays on its button.
        await page.focus("#labels [data-edit='192.168.1.30']");
        const quiet = tab.requests.length;
        const started = await page.evaluate(() => {
            window.dispatchEvent(new Event("online"));
            return document.getElementById("syncBtn").disabled;  // set while a sync is under way
        });
        assert.equal(started, true);
        await page.waitForFunction(() => !document.getElementById("syncBtn").disabled, null, { timeout: WAIT_MS });
        // The page's own 10 s sync may fall in this stretch too: each is a bare GET.
        const asked = await syncsSent(tab.requests.slice(quiet));
        assert.ok(asked.length >= 1);
        for (const s of asked) assert.equal(s.method, "GET");
        assert.equal(await page.evaluate(() => document.activeElement?.dataset.edit), "192.168.1.30");
        await closeAll(tab);
    });

    test("a conflict between this PC and a phone, settled each way, and a row changed while the dialog was open", async () => {
        const pc = await open();
        await login(pc.page);
        const phone = await open({ online: true });
        await login(phone.page);
        await waitWhere(phone.page, "192.168.1.20", "已存到网上");

        /** This PC edits offline, the phone edits the same row otherwise, the PC syncs: one conflict. */
        async function clash(mine, theirs) {
            const join = await cutLedger(pc.page);
            await saveTag(pc.page, "192.168.1.20", { port: mine });
            await waitState(pc.page, UNREACHABLE + KEPT_HERE);
            await saveTag(phone.page, "192.168.1.20", { port: theirs });
            await waitWhere(phone.page, "192.168.1.20", "已存到网上");
            await join();
            await pc.page.click("#syncBtn");
            await waitState(pc.page, ONE_CONFLICT);
            assert.equal(await whereOf(pc.page, "192.168.1.20"), "两份写得不一样");
            assert.equal(await pc.page.textContent("#labels [data-resolve='192.168.1.20']"), "选留哪份");
            assert.equal(await pc.page.locator("#labels [data-edit='192.168.1.20']").count(), 0);
        }
        const dialog = () => pc.page.locator("dialog[open]");
        async function choose(label) {
            const before = pc.requests.length;
            await pc.page.click("#labels [data-resolve='192.168.1.20']");
            await dialog().locator("button", { hasText: label }).click();
            return before;
        }

        await clash("09", "10");
        await pc.page.click("#labels [data-resolve='192.168.1.20']");
        assert.equal(await dialog().locator("h2").textContent(), "这根线有两种写法，留哪份？");
        assert.equal(await dialog().locator(".ip").textContent(), "192.168.1.20");
        assert.deepEqual(await dialog().locator("p").allTextContents(),
            ["192.168.1.20", "这台电脑写的：A 柜 / 09", "网上存的：A 柜 / 10"]);
        assert.deepEqual(await dialog().locator("button").allTextContents(), ["以后再选", "用网上这份", "用这台电脑的"]);
        assert.equal(await dialog().locator("button.primary").textContent(), "用这台电脑的");
        await dialog().locator("button", { hasText: "以后再选" }).click();
        assert.equal(await pc.page.locator("dialog:not([id])").count(), 0, "the dialog leaves the document");
        assert.equal(await whereOf(pc.page, "192.168.1.20"), "两份写得不一样");

        // The ledger's copy: stored clean, and the next sync sends nothing for it.
        // (A sync of the page's own that began before the choice was stored may
        // still send the row as it stood: the ledger refuses that as stale.)
        await choose("用网上这份");
        await waitWhere(pc.page, "192.168.1.20", "已存到网上");
        const ledgerRev = (await site.api.rows(await session(phone.page)))["192.168.1.20"].rev;
        let stored = (await readBook()).rows["192.168.1.20"];
        assert.deepEqual([stored.port, stored.dirty, stored.rev], ["10", false, ledgerRev]);
        await waitInStep(pc.page);
        await pc.page.waitForFunction(() => !document.getElementById("syncBtn").disabled, null, { timeout: WAIT_MS });
        const settled = pc.requests.length;
        const next = pc.page.waitForResponse((r) => r.url().includes(LEDGER_PATH), { timeout: WAIT_MS });
        await pc.page.click("#syncBtn");
        await next;
        const after = await syncsSent(pc.requests.slice(settled));
        assert.ok(after.length >= 1);
        for (const s of after) assert.equal(s.method, "GET");

        // A row changed elsewhere while the dialog shows it is not settled blindly.
        await clash("11", "12");
        await pc.page.click("#labels [data-resolve='192.168.1.20']");
        await saveFromOtherTab((rows) => (rows["192.168.1.20"] = { ...rows["192.168.1.20"], note: "改过了" }));
        await dialog().locator("button", { hasText: "用这台电脑的" }).click();
        await waitText(pc.page, "toast", CHANGED_MEANWHILE, WAIT_MS);
        assert.equal((await readBook()).rows["192.168.1.20"].note, "改过了");
        assert.equal(await whereOf(pc.page, "192.168.1.20"), "两份写得不一样", "still in conflict");
        // As the message says: update, look again, once that sync has been answered.
        const updated = pc.page.waitForResponse((r) => r.url().includes(LEDGER_PATH), { timeout: WAIT_MS });
        await pc.page.click("#syncBtn");
        await updated;
        await pc.page.waitForFunction(() => !document.getElementById("syncBtn").disabled, null, { timeout: WAIT_MS });
        await pc.page.waitForFunction(() => /改过了两份写得不一样/.test(document.getElementById("labels").textContent), null, { timeout: WAIT_MS });
        await waitState(pc.page, ONE_CONFLICT);

        // This PC's copy: sent at once as a change of the ledger's current revision, which takes it.
        const theirRev = (await site.api.rows(await session(phone.page)))["192.168.1.20"].rev;
        const before = await choose("用这台电脑的");
        await waitWhere(pc.page, "192.168.1.20", "已存到网上");
        // The last one sent: a sync that began before the choice was stored may have sent the row on its old base.
        const posts = (await syncsSent(pc.requests.slice(before))).filter((s) => s.method === "POST");
        assert.deepEqual(posts.at(-1).changes, [{ ip: "192.168.1.20", sw: "A 柜", port: "11", note: "改过了", base: theirRev }]);
        const ledger = (await site.api.rows(await session(phone.page)))["192.168.1.20"];
        assert.deepEqual([ledger.port, ledger.note], ["11", "改过了"]);
        stored = (await readBook()).rows["192.168.1.20"];
        assert.deepEqual([stored.port, stored.dirty, stored.rev], ["11", false, ledger.rev]);

        // The phone takes the settled row over at its next sync.
        await phone.page.click("#syncBtn");
        await phone.page.waitForFunction(() => /A 柜 \/ 11/.test(document.getElementById("labels").textContent), null, { timeout: WAIT_MS });
        assert.equal(await whereOf(phone.page, "192.168.1.20"), "已存到网上");
        await closeAll(pc, phone);
    });

    test("an edit made while its row's sync is in flight goes out next, on the ledger's new revision", async () => {
        const tab = await open();
        await login(tab.page);
        await waitInStep(tab.page);
        // The page reads as hidden: no periodic sync, so the second one can only be the follow-up.
        await tab.page.evaluate(() => Object.defineProperty(document, "hidden", { get: () => true, configurable: true }));
        let held = 0;
        await tab.page.route((url) => url.pathname === LEDGER_PATH, async (route) => {
            const changes = route.request().method() === "POST" ? JSON.parse(route.request().postData()).changes : [];
            if (changes.some((c) => c.ip === "192.168.1.40" && c.port === "1") && ++held === 1) {
                // Another tab saves the row again while the ledger has the first edit under way.
                await saveFromOtherTab((rows) => (rows["192.168.1.40"] = { ...rows["192.168.1.40"], port: "2", at: Date.now() }));
            }
            return route.continue();
        });
        await saveTag(tab.page, "192.168.1.40", { sw: "D 柜", port: "1" });
        await tab.page.waitForFunction(() => /D 柜 \/ 2/.test(document.getElementById("labels").textContent), null, { timeout: WAIT_MS });
        await waitWhere(tab.page, "192.168.1.40", "已存到网上");

        const posts = (await syncsSent(tab.requests)).filter((s) => s.changes?.some((c) => c.ip === "192.168.1.40"));
        const [first, second] = posts.map((s) => s.changes.find((c) => c.ip === "192.168.1.40"));
        assert.deepEqual([first.port, first.base], ["1", ""]);
        const ledger = (await site.api.rows(await session(tab.page)))["192.168.1.40"];
        assert.equal(second.port, "2");
        assert.ok(second.base, "based on the revision the first answer gave");
        assert.notEqual(second.base, ledger.rev);
        const stored = (await readBook()).rows["192.168.1.40"];
        assert.deepEqual([stored.port, stored.dirty, stored.rev], ["2", false, ledger.rev]);
        await closeAll(tab);
    });

    test("a Chinese account name and password log in as the Base64 of their UTF-8 bytes", async () => {
        const tab = await open();
        await login(tab.page, { user: CN_CREW, password: CN_PASSWORD });
        const loginRequest = tab.requests.find((r) => new URL(r.url()).search === "?action=login");
        assert.equal((await loginRequest.allHeaders()).authorization,
            "Basic " + Buffer.from(`${CN_CREW}:${CN_PASSWORD}`, "utf8").toString("base64"));
        assert.equal(loginRequest.postData(), "{}");
        await waitInStep(tab.page);
        await tab.page.click("#logoutBtn");
        await closeAll(tab);
    });

    test("a login in one tab is taken up by another tab without a reload, and so is the logout", async () => {
        const first = await open();
        const second = await open({ context: first.context });
        await login(first.page);
        await second.page.waitForSelector("#loginBtn", { state: "hidden", timeout: WAIT_MS });
        await waitInStep(second.page);
        assert.ok((await syncsSent(second.requests)).length >= 1, "the other tab synced");

        await first.page.click("#logoutBtn");
        assert.equal(await first.page.textContent("#cloudState"), "这台电脑已退出。新记的线还会保存在这里。");
        assert.ok((await tableAddresses(first.page)).includes("192.168.1.20"), "the local labels stay");
        await second.page.waitForSelector("#loginBtn", { state: "visible", timeout: WAIT_MS });
        assert.equal(await second.page.isVisible("#syncBtn"), false);
        const logout = first.requests.find((r) => new URL(r.url()).search === "?action=logout");
        assert.ok(logout, "the logout was sent");
        await closeAll(first, second);
    });

    test("a token revoked on the ledger logs out: the local page keeps its labels, the phone's view empties", async () => {
        const pc = await open();
        await login(pc.page);
        await waitInStep(pc.page);
        const labelsBefore = await tableAddresses(pc.page);
        await site.api.logout(await session(pc.page));
        await pc.page.click("#syncBtn");
        await pc.page.waitForSelector("#loginBtn", { state: "visible", timeout: WAIT_MS });
        const state = await pc.page.textContent("#cloudState");
        assert.ok(state.endsWith(KEPT_HERE) && state.length > KEPT_HERE.length, state);
        assert.equal(await session(pc.page), "");
        assert.equal(await pc.page.isVisible("#syncBtn"), false);
        assert.deepEqual(await tableAddresses(pc.page), labelsBefore);

        const phone = await open({ online: true });
        await login(phone.page);
        await waitWhere(phone.page, "192.168.1.20", "已存到网上");
        await site.api.logout(await session(phone.page));
        await phone.page.click("#syncBtn");
        await phone.page.waitForSelector("#loginBtn", { state: "visible", timeout: WAIT_MS });
        assert.match(await phone.page.textContent("#labels .empty"), /^登录就能看工友记的线/);
        assert.equal(await phone.page.isVisible("#addTag"), false);
        const cached = await phone.page.evaluate(() => JSON.parse(localStorage.getItem("tolvane.phone-book")));
        assert.ok(cached["192.168.1.20"], "the phone keeps its cached copy");
        await closeAll(pc, phone);
    });

    test("on the phone, logging out empties the view; logging in again shows the cached rows and sends their changes", async () => {
        const phone = await open({ online: true });
        await phone.page.click("#loginBtn");
        assert.equal(await phone.page.textContent("#loginTip"), "手机、电脑都能一起用。登录一次，下次打开还能看。");
        await phone.page.keyboard.press("Escape");
        await login(phone.page);
        await waitWhere(phone.page, "192.168.1.30", "已存到网上");

        const join = await cutLedger(phone.page);
        await saveTag(phone.page, "192.168.1.30", { sw: "B 柜", port: "4", note: "仓库" });
        await waitState(phone.page, UNREACHABLE);
        assert.equal(await whereOf(phone.page, "192.168.1.30"), "已存这台电脑");
        await phone.page.click("#logoutBtn");
        assert.equal(await phone.page.textContent("#cloudState"), "这台设备已退出。其他工友可以继续用。");
        assert.equal(await phone.page.locator("#labels tbody tr").count(), 0);
        await join();

        await login(phone.page);
        await waitWhere(phone.page, "192.168.1.30", "已存到网上");
        const ledger = (await site.api.rows(await session(phone.page)))["192.168.1.30"];
        assert.equal(ledger.port, "4");
        const sent = (await syncsSent(phone.requests)).filter((s) => s.method === "POST").at(-1);
        assert.deepEqual(sent.changes.map((c) => [c.ip, c.port]), [["192.168.1.30", "4"]]);
        await closeAll(phone);
    });

    test("with the ledger stopped every label stays and saving goes on; it syncs again when the browser is back online", async () => {
        const tab = await open();
        await login(tab.page);
        await waitInStep(tab.page);
        const bookBefore = await readBook();
        await site.stopLedger();
        try {
            await tab.page.click("#syncBtn");
            await waitState(tab.page, UNREACHABLE + KEPT_HERE);
            assert.deepEqual(await readBook(), bookBefore, "a failed sync writes nothing");
            assert.deepEqual((await tableAddresses(tab.page)).sort(), Object.keys(bookBefore.rows).sort());
            await saveTag(tab.page, "192.168.1.50", { sw: "E 柜", port: "5" });
            await waitWhere(tab.page, "192.168.1.50", "已存这台电脑");
            assert.equal(await tab.page.isVisible("#logoutBtn"), true, "still logged in");
        } finally {
            await site.restartLedger();
        }
        await tab.context.setOffline(true);
        await tab.context.setOffline(false);
        await waitWhere(tab.page, "192.168.1.50", "已存到网上");
        await waitInStep(tab.page);
        await closeAll(tab);
    });
});
