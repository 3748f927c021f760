// A crew's whole label book from the switch: 170 cameras on a bench, one
// simulated switch that has learned each camera's MAC on its own port, and
// the page driven as a crew would from an empty form to a full book with
// bulk accept. Counts the crew's actions (clicks, typed fields, key presses)
// and prints them; every camera must end up labelled with its own jack.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { browserMissing } from "./support/browser.mjs";
import { readBook, serviceMissing } from "./support/service.mjs";
import { useServiceAndBrowser } from "./support/fixture.mjs";
import { benchMissing, camera, macOf, openSite, waitText } from "./support/site.mjs";
import { startSwitch, switchMissing } from "./support/switchsim.mjs";

const skip = serviceMissing() || browserMissing() || benchMissing() || switchMissing() || false;

const CAMERAS = 170;
const SWITCH = "192.168.77.2";
const CREW_NAME = "B柜1号机";
// The switch's ports: camera n on port n, named as a stack of 48-port members names them (Gi<member>/0/<jack>).
const unitOf = (n) => Math.floor((n - 1) / 48) + 1;
const jackOf = (n) => ((n - 1) % 48) + 1;

describe("bulk accept fills a 170-camera book", { skip }, () => {
    const env = useServiceAndBrowser({ bench: CAMERAS });
    let sim;

    before(async () => {
        const ports = Object.fromEntries(Array.from({ length: CAMERAS }, (_, i) => [i + 1, [macOf(i + 1)]]));
        sim = await startSwitch({
            ns: "swbulk", address: SWITCH, community: "crew-ro", name: "stack-b1", ports,
            portName: (n) => `Gi${unitOf(n)}/0/${jackOf(n)}`,
        });
    });
    after(() => sim?.stop());

    test("from an empty form to every camera labelled, in a handful of actions", async () => {
        const { page, problems } = await openSite(env.browser);
        let actions = 0;
        const act = async (what) => {
            actions++;
            await what();
        };

        await act(() => page.fill("#start", camera(1)));
        await act(() => page.fill("#end", camera(CAMERAS)));
        await act(() => page.click("#startBtn"));
        await act(() => page.click("#switchDetails summary"));
        await act(() => page.locator('#switchRows input[data-row="0"][data-field="address"]').fill(SWITCH));
        await act(() => page.locator('#switchRows input[data-row="0"][data-field="community"]').fill("crew-ro"));
        await act(() => page.locator('#switchRows input[data-row="0"][data-field="name"]').fill(CREW_NAME));
        await act(() => page.locator('#switchRows input[data-row="0"][data-field="name"]').press("Enter"));

        // Waiting is not an action: the session's discovery and the lookup take their time.
        await waitText(page, "statusText", "正在盯着网线", 60000);
        await page.waitForFunction((n) => document.getElementById("acceptAll").textContent === `把查到的都记下（${n} 台）`,
            CAMERAS, { timeout: 60000 });
        const started = Date.now();
        await act(() => page.click("#acceptAll"));
        assert.equal(await page.locator("#acceptList input:checked").count(), CAMERAS);
        await act(() => page.click("#acceptSave"));
        await waitText(page, "toast", `已记下 ${CAMERAS} 根线撤销`);
        const acceptMs = Date.now() - started;

        const book = await readBook();
        assert.equal(Object.keys(book.rows).length, CAMERAS);
        for (let n = 1; n <= CAMERAS; n++) {
            const label = book.rows[camera(n)];
            const jack = String(jackOf(n)).padStart(2, "0");
            assert.deepEqual([label?.sw, label?.port], [CREW_NAME, unitOf(n) === 1 ? jack : `${unitOf(n)}/${jack}`], camera(n));
        }
        assert.equal(await page.isVisible("#acceptAll"), false, "nothing left to accept");
        assert.deepEqual(await problems(), []);
        console.log(`bulk accept of ${CAMERAS} cameras: ${actions} user actions; the accept itself took ${acceptMs} ms`);
    });
});
