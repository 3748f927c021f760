// The set-up every browser test file shares: for the file's tests, the real
// service on a fresh data folder and one Chromium, with a camera bench of
// `bench` cameras built before, the book `labels` stored first and the online
// entry page served beside when asked.
import { before, after } from "node:test";
import { launchBrowser } from "./browser.mjs";
import { serveOnline, startService } from "./service.mjs";
import { buildBench } from "./site.mjs";

/**
 * Registers the file's before and after hooks. Returns an object whose
 * `browser`, `service`, `bench` and `online` are set once the hooks have run.
 */
export function useServiceAndBrowser({ bench = 0, online = false, labels } = {}) {
    const env = {};
    before(async () => {
        if (bench) env.bench = buildBench(bench);
        env.service = await startService({ labels });
        if (online) env.online = await serveOnline();
        env.browser = await launchBrowser();
    });
    after(async () => {
        await env.browser?.close();
        env.online?.close();
        await env.service?.stop();
    });
    return env;
}
