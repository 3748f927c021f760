// The sound settings as stored or handed over, and the note after a test chime, run without a page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { soundPrefs, testedNote } from "../../ui/sound.js";

test("stored or handed settings become complete and valid", () => {
    const cases = [
        ["nothing", undefined, { enabled: true, tone: "double", volume: 65 }],
        ["not an object", "loud", { enabled: true, tone: "double", volume: 65 }],
        ["switch off", { enabled: false }, { enabled: false, tone: "double", volume: 65 }],
        ["only false switches off", { enabled: 0 }, { enabled: true, tone: "double", volume: 65 }],
        ["a known tone", { tone: "long", volume: 30 }, { enabled: true, tone: "long", volume: 30 }],
        ["an unknown tone", { tone: "bell" }, { enabled: true, tone: "double", volume: 65 }],
        ["a tone from Object", { tone: "toString" }, { enabled: true, tone: "double", volume: 65 }],
        ["volume as text", { volume: "30" }, { enabled: true, tone: "double", volume: 65 }],
        ["volume above the slider", { volume: 150 }, { enabled: true, tone: "double", volume: 100 }],
        ["volume below the slider", { volume: -5 }, { enabled: true, tone: "double", volume: 0 }],
        ["a fractional volume", { volume: 40.6 }, { enabled: true, tone: "double", volume: 41 }],
    ];
    for (const [name, stored, expected] of cases) assert.deepEqual(soundPrefs(stored), expected, name);
});

test("the note after a test chime", () => {
    assert.equal(testedNote({ enabled: true, volume: 0 }), "testAtZero");
    assert.equal(testedNote({ enabled: false, volume: 0 }), "testAtZero");
    assert.equal(testedNote({ enabled: true, volume: 50 }), "testSwitchOn");
    assert.equal(testedNote({ enabled: false, volume: 50 }), "testSwitchOff");
});
