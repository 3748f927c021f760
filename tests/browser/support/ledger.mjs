// Runs the crew's online site as a crew would for the page's sync tests: the
// real ledger program on a fresh database, behind Debian's caddy with its
// internal CA at the ledger host name the service was started with. Chromium
// reaches that name through a host-resolver rule; only inside the sandbox.
// With VANTOOR_LEDGER_STORE=postgres the ledger is two site processes on one
// PostgreSQL, caddy's two upstreams taken in turn, as the README sets it up.
import { spawn, spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { request as httpsRequest } from "node:https";
import { once } from "node:events";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { postgresMissing, startPostgres } from "./postgres.mjs";
import { ORIGIN } from "./service.mjs";
import { waitText } from "./site.mjs";

export const LEDGER_PATH = "/.netlify/functions/ledger";
const BACKENDS = { sqlite: ["127.0.0.1:18090"], postgres: ["127.0.0.1:18090", "127.0.0.1:18091"] };
const POSTGRES_PORT = 15432;
const STORE = process.env.VANTOOR_LEDGER_STORE === "postgres" ? "postgres" : "sqlite";
const FRONT_ADDRESS = "127.0.0.1";
const STARTUP_WAIT_MS = 15000;
const CADDY = "/usr/bin/caddy";

const ledgerBin = () => process.env.VANTOOR_ONLINE_BIN;

/** Why the online site cannot be run here, or "" when it can. */
export function ledgerMissing() {
    if (process.env.VANTOOR_IN_SANDBOX !== "1") return "run through tests/sandbox.sh (ctest does)";
    if (!ledgerBin()) return "VANTOOR_ONLINE_BIN is not set";
    if (!existsSync(CADDY)) return "caddy is not installed (scripts/setup.sh)";
    return STORE === "postgres" ? postgresMissing() : "";
}

/** The ledger origin of the page the service serves, which its CSP must allow as well. */
export async function servedLedgerOrigin() {
    const response = await fetch(ORIGIN + "/common.js");
    const origin = /ledgerOrigin = "([^"]+)"/.exec(await response.text())?.[1];
    const policy = response.headers.get("content-security-policy");
    if (!policy?.includes(`connect-src 'self' ${origin};`)) throw new Error(`${origin} is not allowed by ${policy}`);
    return origin;
}

/** Creates an account or changes its password, as the README's set-up does. */
export function account(db, name, password) {
    const run = spawnSync(ledgerBin(), ["account", name, "-db", db], { input: password + "\n", encoding: "utf8" });
    if (run.status !== 0) throw new Error(`account ${name}: ${run.status} ${run.stdout}${run.stderr}`);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(what, ready, child, output) {
    for (const deadline = Date.now() + STARTUP_WAIT_MS; ; await sleep(100)) {
        if (child.exitCode !== null) throw new Error(`${what} ended at start: ${output()}`);
        if (await ready().catch(() => false)) return;
        if (Date.now() > deadline) throw new Error(`${what} did not answer: ${output()}`);
    }
}

function start(what, command, args, options, ready) {
    const child = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"], ...options });
    let output = "";
    child.stdout.on("data", (chunk) => (output += chunk));
    child.stderr.on("data", (chunk) => (output += chunk));
    const stop = async () => {
        if (child.exitCode === null && child.signalCode === null) {
            child.kill("SIGKILL");
            await once(child, "exit");
        }
    };
    return until(what, ready, child, () => output).then(() => stop, async (err) => {
        await stop();
        throw err;
    });
}

/** GET of a path at the HTTPS front, resolved to the front's address, certificate unchecked. */
function frontGet(host, path) {
    return new Promise((resolve, reject) => {
        const req = httpsRequest({
            host,
            path,
            servername: host,
            rejectUnauthorized: false,
            lookup: (_name, options, callback) =>
                options?.all ? callback(null, [{ address: FRONT_ADDRESS, family: 4 }]) : callback(null, FRONT_ADDRESS, 4),
        }, (res) => {
            res.resume();
            res.on("end", () => resolve(res.statusCode));
        });
        req.on("error", reject);
        req.end();
    });
}

/**
 * Starts the online site at `origin` (https://HOST, as the crew's README
 * set-up gives it to -origin) with these accounts ([name, password] pairs).
 * `api` talks to the ledger as another device would, straight to the program.
 */
export async function startOnlineSite(accounts, origin) {
    const host = new URL(origin).hostname;
    const dir = await mkdtemp(join(tmpdir(), "vantoor-online-"));
    const postgres = STORE === "postgres" ? startPostgres(POSTGRES_PORT) : null;
    const db = postgres ? postgres.createDatabase("ledger") : join(dir, "ledger.db");
    const backends = BACKENDS[STORE];
    for (const [name, password] of accounts) account(db, name, password);

    const startLedger = async () => {
        const stops = [];
        try {
            for (const backend of backends)
                stops.push(await start("the ledger program", ledgerBin(), ["-listen", backend, "-db", db, "-behind-proxy", "-origin", origin],
                    { cwd: dir }, async () => (await fetch(`http://${backend}/`)).ok));
        } catch (err) {
            for (const stop of stops) await stop();
            throw err;
        }
        return async () => {
            for (const stop of stops) await stop();
        };
    };
    let stopLedger = await startLedger().catch((err) => {
        postgres?.stop();
        throw err;
    });

    const caddyfile = join(dir, "Caddyfile");
    await writeFile(caddyfile, [
        "{",
        "\tadmin off",
        "\tskip_install_trust",
        "\tauto_https disable_redirects",
        `\tstorage file_system ${join(dir, "caddy")}`,
        "}",
        `${host} {`,
        `\tbind ${FRONT_ADDRESS}`,
        "\ttls internal",
        ...(backends.length === 1 ? [`\treverse_proxy ${backends[0]}`] : [
            `\treverse_proxy ${backends.join(" ")} {`,
            "\t\tlb_policy round_robin",
            "\t\thealth_uri /",
            "\t\thealth_interval 1s",
            "\t}",
        ]),
        "}",
        "",
    ].join("\n"));
    const caddyEnv = { ...process.env, HOME: dir, XDG_DATA_HOME: dir, XDG_CONFIG_HOME: dir };
    const stopCaddy = await start("caddy", CADDY, ["run", "--config", caddyfile, "--adapter", "caddyfile"], { env: caddyEnv },
        async () => (await frontGet(host, "/")) === 200).catch(async (err) => {
        await stopLedger();
        postgres?.stop();
        throw err;
    });

    // Another device's calls go to each process in turn.
    let calls = 0;
    const call = async (query, { method = "GET", authorization, body } = {}) => {
        const headers = { ...(authorization && { Authorization: authorization }), ...(body && { "Content-Type": "application/json" }) };
        const backend = backends[calls++ % backends.length];
        const response = await fetch(`http://${backend}${LEDGER_PATH}${query}`, { method, headers, body });
        const answer = await response.json();
        if (!response.ok) throw Object.assign(new Error(answer.error), { status: response.status });
        return answer;
    };
    const basic = (name, password) => "Basic " + Buffer.from(`${name}:${password}`, "utf8").toString("base64");

    return {
        origin,
        /** Chromium's flags that send the ledger's name to the front and accept its internal CA. */
        browserArgs: [`--host-resolver-rules=MAP ${host} ${FRONT_ADDRESS}`, "--ignore-certificate-errors"],
        api: {
            login: async (name, password) =>
                "Bearer " + (await call("?action=login", { method: "POST", authorization: basic(name, password), body: "{}" })).token,
            rows: async (auth) => (await call("", { authorization: auth })).rows,
            send: async (auth, changes) =>
                (await call("", { method: "POST", authorization: auth, body: JSON.stringify({ changes }) })).rows,
            logout: (auth) => call("?action=logout", { method: "POST", authorization: auth, body: "{}" }),
        },
        /** Stops the ledger's programs alone: the front stays and answers for them without JSON. */
        async stopLedger() {
            await stopLedger();
        },
        async restartLedger() {
            stopLedger = await startLedger();
        },
        async stop() {
            await stopCaddy();
            await stopLedger();
            postgres?.stop();
            await rm(dir, { recursive: true, force: true });
        },
    };
}

// ---- the page's side, as a crew member drives it ----

/** Logs in through the login dialog; `user` replaces the prefilled account name. */
export async function signIn(page, { user, password, timeout = 15000 }) {
    await page.click("#loginBtn");
    if (user) await page.evaluate((u) => (document.getElementById("user").value = u), user);
    await page.fill("#pw", password);
    await page.click("#loginForm button[type=submit]");
    await waitText(page, "toast", "已登录，这台设备会记住你。", timeout);
}

/** The "存在哪儿" cell of an address in the label table, or null without such a row. */
export const whereOf = (page, ip) => page.evaluate((a) =>
    [...document.querySelectorAll("#labels tbody tr")].find((tr) => tr.cells[0].textContent === a)?.cells[3].textContent ?? null, ip);

/** Saves a label through the tag dialog: the row's edit button, or the add button for a new address. */
export async function saveTag(page, ip, { sw = "A 柜", port, note = "" }) {
    if (await whereOf(page, ip)) await page.click(`#labels [data-edit='${ip}']`);
    else {
        await page.click("#addTag");
        await page.fill("#tagIP", ip);
    }
    await page.fill("#sw", sw);
    await page.fill("#jack", port);
    await page.fill("#note", note);
    await page.click("#tagForm button[type=submit]");
    await page.waitForFunction(() => !document.getElementById("tagDialog").open);
}

/** Cuts the page off the ledger (nothing else); returns the call that joins it again. */
export async function cutLedger(page) {
    const toLedger = (url) => url.pathname === LEDGER_PATH;
    const handler = (route) => route.abort("internetdisconnected");
    await page.route(toLedger, handler);
    return () => page.unroute(toLedger, handler);
}
