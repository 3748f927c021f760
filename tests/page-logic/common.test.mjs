// The shared page helpers, run in node with small stand-ins for the browser's
// location, storage, document and fetch.
import { test, mock } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import * as common from "../../ui/common.js";

const { esc, orderIP, clock, empty, isPrivateIP, ipNumber, parseList, stored, save, toast, request, localPost } = common;

// The program writes its own origin into common.js as it serves it (src/page/page_files.cpp).
const SERVED_LOCAL_ORIGIN = "http://127.0.0.1:17671";

/** Loads a fresh copy of common.js, as the program serves it, as if the page stood at `href`. */
async function commonAt(href, tag) {
    const saved = globalThis.location;
    globalThis.location = new URL(href);
    const text = (await readFile(new URL("../../ui/common.js", import.meta.url), "utf8"))
        .replace("@VANTOOR_LOCAL_ORIGIN@", SERVED_LOCAL_ORIGIN);
    try {
        return await import(`data:text/javascript;base64,${Buffer.from(text + `\n// ${tag}`).toString("base64")}`);
    } finally {
        globalThis.location = saved;
    }
}

test("the page is local only at 127.0.0.1 on port 17671", async () => {
    const cases = [
        ["http://127.0.0.1:17671/", true],
        ["http://127.0.0.1:17671/#config=x", true],
        ["http://localhost:17671/", false],
        ["http://127.0.0.1:8080/", false],
        ["http://127.0.0.1/", false],
        ["https://field.example.org/", false],
    ];
    for (const [i, [href, local]] of cases.entries()) {
        assert.equal((await commonAt(href, i)).local, local, href);
    }
});

test("isPrivateIP takes private canonical addresses only", () => {
    const accepted = ["10.0.0.0", "172.31.255.255", "192.168.0.255", "172.16.0.1", "10.255.255.255"];
    const refused = [
        "192.168.001.5", "192.168.1", "192.168.1.1.1", " 192.168.1.5", "192.168.1.5 ", "8.8.8.8",
        "172.32.0.1", "172.15.255.255", "192.169.0.1", "192.168.1.256", "192.168..1", "192.168.1.-0",
        "192.168.1.+1", "192.168.1.1e0", "", "10.0.0.0x1", null, undefined, 3232235777,
    ];
    for (const s of accepted) assert.equal(isPrivateIP(s), true, s);
    for (const s of refused) assert.equal(isPrivateIP(s), false, String(s));
});

test("ipNumber folds the four parts", () => {
    assert.equal(ipNumber("10.0.0.1"), 167772161);
    assert.equal(ipNumber("192.168.255.255"), 3232301055);
});

test("parseList keeps distinct entries in order and drops a header word", () => {
    const cases = [
        ["IP地址\n192.168.1.2，192.168.1.3、192.168.1.2", ["192.168.1.2", "192.168.1.3"]],
        ["ip address,10.0.0.1", ["10.0.0.1"]],
        ["\uFEFF IP 地址；10.0.0.1;10.0.0.2", ["10.0.0.1", "10.0.0.2"]],
        ["IP\t10.0.0.1", ["10.0.0.1"]],
        ["IPs 10.0.0.1", ["IPs", "10.0.0.1"]],
        ["IP", ["IP"]],
        ["", []],
        ["  \n\t ", []],
        ["10.0.0.1\r\n10.0.0.2,, ;10.0.0.1", ["10.0.0.1", "10.0.0.2"]],
        ["10.0.0.1 IP 10.0.0.2", ["10.0.0.1", "IP", "10.0.0.2"]],
    ];
    for (const [text, list] of cases) assert.deepEqual(parseList(text), list, JSON.stringify(text));
});

test("esc makes data safe inside text and attribute values", () => {
    assert.equal(esc(`<img src=x onerror="a('b')">&`), "&lt;img src=x onerror=&quot;a(&#39;b&#39;)&quot;&gt;&amp;");
    assert.equal(esc(null), "");
    assert.equal(esc(undefined), "");
    assert.equal(esc(0), "0");
    assert.equal(empty("<b>", "a & b"), `<div class="empty"><strong>&lt;b&gt;</strong>a &amp; b</div>`);
});

test("orderIP sorts runs of digits as numbers", () => {
    const sorted = ["192.168.1.10", "192.168.1.9", "10.0.0.5", "172.16.2.1", "192.168.10.1"].sort(orderIP);
    assert.deepEqual(sorted, ["10.0.0.5", "172.16.2.1", "192.168.1.9", "192.168.1.10", "192.168.10.1"]);
});

test("clock shows a 24-hour time of day, or a dash without a time", () => {
    assert.equal(clock(0), "—");
    assert.equal(clock(undefined), "—");
    assert.equal(clock(new Date(2024, 4, 6, 0, 3, 2).getTime()), "00:03:02");
    assert.equal(clock(new Date(2024, 4, 6, 23, 59, 9).getTime()), "23:59:09");
});

/** A local storage stand-in; `blocked` makes every access throw as a locked-down browser does. */
function fakeStorage({ blocked = false } = {}) {
    const items = new Map();
    const guard = () => {
        if (blocked) throw new Error("SecurityError");
    };
    return {
        items,
        getItem: (k) => (guard(), items.has(k) ? items.get(k) : null),
        setItem: (k, v) => (guard(), items.set(k, String(v))),
    };
}

test("stored and save keep JSON under the tolvane. prefix", (t) => {
    const storage = fakeStorage();
    globalThis.localStorage = storage;
    t.after(() => delete globalThis.localStorage);

    save("last-switch", "A 柜");
    assert.equal(storage.items.get("tolvane.last-switch"), '"A 柜"');
    assert.equal(stored("last-switch", ""), "A 柜");

    const cases = [
        [undefined, "fallback"],
        ["null", "fallback"],
        ["{broken", "fallback"],
        ["false", false],
        ["0", 0],
        ['""', ""],
        ['{"enabled":true}', { enabled: true }],
    ];
    for (const [text, expected] of cases) {
        if (text === undefined) storage.items.delete("tolvane.audio");
        else storage.items.set("tolvane.audio", text);
        assert.deepEqual(stored("audio", "fallback"), expected, String(text));
    }
});

test("blocked storage gives fallbacks and drops saves silently", (t) => {
    globalThis.localStorage = fakeStorage({ blocked: true });
    t.after(() => delete globalThis.localStorage);
    assert.equal(stored("config", "none"), "none");
    assert.doesNotThrow(() => save("config", { mode: "range" }));
});

test("a second toast replaces the first and restarts the 3.5 seconds", (t) => {
    mock.timers.enable({ apis: ["setTimeout"] });
    const bar = { textContent: "", hidden: true };
    globalThis.document = { getElementById: (id) => (id === "toast" ? bar : null) };
    t.after(() => {
        mock.timers.reset();
        delete globalThis.document;
    });

    toast("已保存 192.168.1.20");
    assert.deepEqual(bar, { textContent: "已保存 192.168.1.20", hidden: false });
    mock.timers.tick(3000);
    toast("又连上了：192.168.1.21");
    assert.equal(bar.textContent, "又连上了：192.168.1.21");
    mock.timers.tick(3000);
    assert.equal(bar.hidden, false, "still shown 3 s after the second toast");
    mock.timers.tick(500);
    assert.equal(bar.hidden, true);
});

/** Replaces fetch for one test; `answer` gets the url and the options. */
function fakeFetch(t, answer) {
    const calls = [];
    const original = globalThis.fetch;
    globalThis.fetch = async (url, options) => {
        calls.push({ url, options });
        return answer(url, options);
    };
    t.after(() => (globalThis.fetch = original));
    return calls;
}

const LOCAL_LOST = "电脑上的找线工具断开了，请重新双击“启动Vantoor”。";
const LEDGER_LOST = "现在连不上网上的记录。等电脑能上网了再试。";

test("request answers JSON and carries refusals with their status and message", async (t) => {
    const answers = {
        "/api/ok": () => new Response('{"version":"","rows":{}}', { status: 200 }),
        "/api/stale": () => new Response('{"error":"有人刚保存了记录，请再试一次"}\n', { status: 409 }),
        "/api/bare": () => new Response("{}", { status: 500 }),
        "/api/guard": () => new Response("请在工地电脑打开的网页上操作\n", { status: 403 }),
        "/api/down": () => Promise.reject(new TypeError("Failed to fetch")),
        "https://ledger.example/x": () => Promise.reject(new TypeError("Failed to fetch")),
        "https://ledger.example/html": () => new Response("<html>", { status: 200 }),
    };
    const calls = fakeFetch(t, (url) => answers[url]());

    assert.deepEqual(await request("/api/ok", { headers: { A: "1" } }), { version: "", rows: {} });
    assert.deepEqual(calls[0].options, {
        headers: { A: "1" },
        cache: "no-store",
        signal: calls[0].options.signal,
        credentials: "omit",
        referrerPolicy: "no-referrer",
    });

    const failures = [
        ["/api/stale", { status: 409, message: "有人刚保存了记录，请再试一次" }],
        ["/api/bare", { status: 500, message: "这一步没办成，请再试一次" }],
        ["/api/guard", { status: undefined, message: LOCAL_LOST }],
        ["/api/down", { status: undefined, message: LOCAL_LOST }],
        ["https://ledger.example/x", { status: undefined, message: LEDGER_LOST }],
        ["https://ledger.example/html", { status: undefined, message: LEDGER_LOST }],
    ];
    for (const [url, expected] of failures) {
        const err = await request(url).then(() => null, (e) => e);
        assert.ok(err, `${url} fails`);
        assert.deepEqual({ status: err.status, message: err.message }, expected, url);
    }
});

test("request gives up after its time-out with the connection message", async (t) => {
    fakeFetch(t, (url, { signal }) =>
        new Promise((_, reject) => signal.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")))));
    const err = await request("/api/state", {}, 20).then(() => null, (e) => e);
    assert.equal(err?.message, LOCAL_LOST);
});

test("localPost sends the guard's headers and the JSON body to /api/", async (t) => {
    const calls = fakeFetch(t, () => new Response('{"version":"v2","rows":{}}'));
    await localPost("labels", { version: "v1", rows: {} });
    const { url, options } = calls[0];
    assert.equal(url, "/api/labels");
    assert.equal(options.method, "POST");
    assert.deepEqual(options.headers, { "X-Rorar-Client": "1", "Content-Type": "application/json" });
    assert.equal(options.body, '{"version":"v1","rows":{}}');
});

test("ledgerHost names where a login goes: the ledger on the local page, the site on the online one", () => {
    const cases = [
        // [page is local, ledger origin, page location host, shown]
        [true, "https://ledger.example.com", "127.0.0.1:17671", "ledger.example.com"],
        [true, "https://crew.example:8443", "127.0.0.1:17671", "crew.example:8443"],
        [true, "https://10.0.0.2:443", "127.0.0.1:17671", "10.0.0.2"],
        [false, "https://ledger.example.com", "vantoor.crew.example", "vantoor.crew.example"],
        [false, "https://ledger.example.com", "site.example:8443", "site.example:8443"],
    ];
    for (const [isLocal, origin, host, shown] of cases)
        assert.equal(common.ledgerHost(isLocal, origin, { host }), shown, `${isLocal} ${origin} ${host}`);
});
