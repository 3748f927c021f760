// Launches the system's Chromium through playwright-core and opens the page
// with a watch on Content-Security-Policy violations and session starts.
import { existsSync } from "node:fs";
import { chromium } from "playwright-core";
import { ORIGIN } from "./service.mjs";

const CHROMIUM = process.env.CHROMIUM_PATH || "/usr/bin/chromium";
const CHROMIUM_ARGS = [
    "--no-sandbox",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
];

export const DESKTOP = { width: 1280, height: 900 };
export const PHONE = { width: 390, height: 844 };

/** Why no browser can be launched here, or "" when it can. */
export const browserMissing = () => (existsSync(CHROMIUM) ? "" : `no browser at ${CHROMIUM}`);

/** Launches Chromium; `extraArgs` add to the usual flags (a test's host-resolver rules, say). */
export const launchBrowser = (extraArgs = []) =>
    chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...CHROMIUM_ARGS, ...extraArgs] });

// Each watched page's trail: the failed requests, error answers and console
// errors seen so far, for a wait that times out to tell what went wrong on the way.
const trails = new WeakMap();

/** The message of a wait on a watched page that timed out, with the page's trail. */
export function timedOut(page, what, err) {
    const trail = trails.get(page) ?? [];
    return new Error(`${what}${trail.length ? "; on the way: " + trail.join("; ") : ""} (${err.message})`);
}

/**
 * Watches a page for CSP violations and page errors from its first script on,
 * and keeps its trail (see `timedOut`). `add` records a problem of the
 * caller's own; `all()` lists everything seen so far.
 */
export async function watchProblems(page) {
    const seen = [];
    // What went wrong on the way that a test may have caused on purpose (an
    // aborted poll, say): not a problem by itself, but what to read when the
    // page never got going.
    const trail = [];
    trails.set(page, trail);
    page.on("console", (message) => {
        if (/Content.Security.Policy|Refused to/i.test(message.text())) seen.push(`console: ${message.text()}`);
        else if (message.type() === "error") trail.push(`console: ${message.text()}`);
    });
    page.on("pageerror", (error) => seen.push(`page error: ${error.message}`));
    page.on("requestfailed", (request) => trail.push(`failed: ${request.url()} ${request.failure()?.errorText}`));
    page.on("response", (response) => {
        if (response.status() >= 400) trail.push(`answer ${response.status()}: ${response.url()}`);
    });
    await page.addInitScript(() => {
        window.__violations = [];
        document.addEventListener("securitypolicyviolation", (e) =>
            window.__violations.push(`${e.violatedDirective}: ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`));
    });
    return {
        add: (problem) => seen.push(problem),
        async all() {
            const violations = await page.evaluate(() => window.__violations).catch(() => []);
            return [...seen, ...violations.map((v) => `CSP: ${v}`)];
        },
    };
}

/**
 * Opens the page in a fresh context. The returned `problems()` lists every
 * CSP violation, page error and attempt to start a monitoring session seen so far.
 */
export async function openPage(browser, { viewport = DESKTOP, isMobile = false } = {}) {
    const context = await browser.newContext({ viewport, isMobile, hasTouch: isMobile, acceptDownloads: true });
    const page = await context.newPage();
    const watch = await watchProblems(page);
    // Probe traffic must never start from a page test.
    await page.route("**/api/start", (route) => {
        watch.add(`the page tried ${route.request().method()} /api/start`);
        return route.abort();
    });
    await page.goto(ORIGIN + "/");
    await page.waitForLoadState("load");
    return { page, context, problems: watch.all };
}
