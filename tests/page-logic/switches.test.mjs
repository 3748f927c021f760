// The switch section's pure parts, run without a page: the found port's
// caption and prefill, the form's reading and the lookup's note.
import { test } from "node:test";
import assert from "node:assert/strict";
import { foundCaption, foundLabel, lookupNote, readSwitchForm } from "../../ui/switches.js";

test("a found port is marked as found, a shared one says so, an unnamed switch goes by its address", () => {
    const cases = [
        [{ switch: "10.0.0.2", name: "core-a", port: "Gi1/0/17", shared: false }, "core-a · Gi1/0/17（查到的）",
            { sw: "core-a", port: "Gi1/0/17" }],
        [{ switch: "10.0.0.2", name: "core-a", port: "Gi1/0/5", shared: true }, "core-a · Gi1/0/5（查到的，这个口接了好几台）",
            { sw: "core-a", port: "Gi1/0/5" }],
        [{ switch: "10.0.0.3", name: "", port: "7", shared: false }, "10.0.0.3 · 7（查到的）", { sw: "10.0.0.3", port: "7" }],
    ];
    for (const [port, caption, label] of cases) {
        assert.equal(foundCaption(port), caption);
        assert.deepEqual(foundLabel(port), label);
    }
});

test("the form gives one community to every address, and names what is wrong", () => {
    const two = (c) => [{ address: "10.0.0.2", community: c }, { address: "10.0.0.3", community: c }];
    const cases = [
        ["10.0.0.2\n10.0.0.3", " ro ", { switches: two("ro") }],
        ["10.0.0.2, 10.0.0.3 ", "ro", { switches: two("ro") }],
        ["10.0.0.2，10.0.0.3", "ro", { switches: two("ro") }],
        ["", "", { switches: [] }],
        ["  \n", "ro", { switches: [] }],
        ["10.0.0.2\n8.8.8.8", "ro", { error: "交换机的 IP 要像 192.168.1.2 这样，一行一个（8.8.8.8）" }],
        ["10.0.0.02", "ro", { error: "交换机的 IP 要像 192.168.1.2 这样，一行一个（10.0.0.02）" }],
        ["10.0.0.2", "  ", { error: "请填交换机的团体名（community），问管交换机的人要只读的那个" }],
    ];
    for (const [addresses, community, expected] of cases) {
        assert.deepEqual(readSwitchForm(addresses, community), expected, JSON.stringify(addresses));
    }
});

test("the note says whether a lookup runs, none has run, or how many it found", () => {
    assert.equal(lookupNote({ at: 0, busy: true, ports: {} }), "正在查交换机……");
    assert.equal(lookupNote({ at: 0, busy: false, ports: {} }), "填好交换机，点“查交换机口”。找线时也会自动查。");
    assert.match(lookupNote({ at: 1715000000000, busy: false, ports: { a: {}, b: {} } }), /查过，2 台设备查到了插孔。$/);
});
