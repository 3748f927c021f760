// Starts the real service for a browser test on a fresh data folder, and
// talks to its label routes the way another tab would.
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { once } from "node:events";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const ORIGIN = "http://127.0.0.1:17671";
/** A second loopback origin that stands in for the online host. */
export const ONLINE = "http://127.0.0.2:18080";
const PAGE_TYPES = { html: "text/html", css: "text/css", svg: "image/svg+xml", js: "text/javascript" };
const STARTUP_WAIT_MS = 10000;

/** Why the service can not be started here, or "" when it can. */
export const serviceMissing = () => (process.env.VANTOOR_BIN ? "" : "VANTOOR_BIN is not set");

/** Starts the service with `args`; `labels` (a Book) is written to labels.json first when given. */
export async function startService({ labels, args = [] } = {}) {
    const dataDir = await mkdtemp(join(tmpdir(), "vantoor-page-"));
    if (labels) await writeFile(join(dataDir, "labels.json"), JSON.stringify(labels) + "\n");
    const child = spawn(process.env.VANTOOR_BIN, ["-no-browser", "-data-dir", dataDir, ...args], {
        stdio: ["pipe", "pipe", "pipe"],
    });
    let output = "";
    child.stdout.on("data", (chunk) => (output += chunk));
    child.stderr.on("data", (chunk) => (output += chunk));

    const deadline = Date.now() + STARTUP_WAIT_MS;
    for (;;) {
        if (child.exitCode !== null) throw new Error(`the service ended at start: ${output}`);
        try {
            if ((await fetch(ORIGIN + "/api/labels")).ok) break;
        } catch {
            // not listening yet
        }
        if (Date.now() > deadline) throw new Error(`the service did not answer: ${output}`);
        await new Promise((resolve) => setTimeout(resolve, 50));
    }

    return {
        dataDir,
        async stop() {
            if (child.exitCode === null) {
                child.kill();
                await once(child, "exit");
            }
            await rm(dataDir, { recursive: true, force: true });
        },
    };
}

/** The stored book, as another tab reads it. */
export async function readBook() {
    return (await fetch(ORIGIN + "/api/labels")).json();
}

/** Saves a book as another tab would: read, change the rows, post with the version read. */
export async function saveFromOtherTab(change) {
    const book = await readBook();
    change(book.rows);
    const response = await fetch(ORIGIN + "/api/labels", {
        method: "POST",
        headers: { "X-Rorar-Client": "1", "Content-Type": "application/json" },
        body: JSON.stringify(book),
    });
    if (!response.ok) throw new Error(`other tab's save refused: ${response.status} ${await response.text()}`);
    return response.json();
}

/** A label row as the page stores it. */
export const row = (sw, port, note = "", extra = {}) => ({ sw, port, note, rev: "", dirty: true, at: 1715000000000, ...extra });

/** The names of the page files, as the build embeds them (cmake/ui.cmake's UI_FILES). */
async function pageFiles() {
    const source = process.env.VANTOOR_SOURCE ?? new URL("../../..", import.meta.url).pathname;
    const cmake = await readFile(join(source, "cmake", "ui.cmake"), "utf8");
    const list = /set\(UI_FILES\s([^)]*)\)/.exec(cmake);
    if (!list) throw new Error("no UI_FILES in cmake/ui.cmake");
    return list[1].split(/\s+/).filter(Boolean);
}

/** Serves the running service's own page files from ONLINE, as an online host would. */
export async function serveOnline() {
    const files = new Map();
    for (const name of await pageFiles()) files.set("/" + name, Buffer.from(await (await fetch(`${ORIGIN}/${name}`)).arrayBuffer()));
    files.set("/", files.get("/index.html"));
    const { hostname, port } = new URL(ONLINE);
    const server = createServer((req, res) => {
        const path = new URL(req.url, ONLINE).pathname;
        const body = files.get(path);
        if (!body) return res.writeHead(404).end();
        res.writeHead(200, { "Content-Type": PAGE_TYPES[(path === "/" ? "x.html" : path).split(".").pop()] });
        res.end(body);
    });
    server.listen(Number(port), hostname);
    await once(server, "listening");
    return server;
}
