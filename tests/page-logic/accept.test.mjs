// Bulk accept's rules, run without a page: which cameras it offers and which
// start checked, the one write that never covers a row written meanwhile,
// and the undo that takes back only rows nobody has changed since.
import { test } from "node:test";
import assert from "node:assert/strict";
import { acceptInto, offered, undoInto } from "../../ui/accept.js";

const port = (sw, jack, extra = {}) => ({ sw, port: jack, shared: false, sameMacAs: [], ...extra });
const PORTS = {
    "10.0.0.10": port("A柜", "10"),
    "10.0.0.9": port("A柜", "09"),
    "10.0.0.11": port("A柜", "05", { shared: true }),
    "10.0.0.12": port("B柜", "01", { sameMacAs: ["10.0.0.13"] }),
    "10.0.0.14": port("B柜", ""),  // a port with no jack to write
    "10.0.0.15": port("B柜", "03"),
};
const portOf = (ip) => PORTS[ip] ?? null;
const devices = ["10.0.0.10", "10.0.0.9", "10.0.0.11", "10.0.0.12", "10.0.0.14", "10.0.0.15", "10.0.0.16"].map((ip) => ({ ip }));

test("bulk accept offers the unlabelled cameras with a found jack, in address order, shared ones unchecked", () => {
    const rows = { "10.0.0.15": { sw: "B柜", port: "03", note: "" } };
    assert.deepEqual(offered(devices, rows, portOf).map(({ ip, checked }) => [ip, checked]), [
        ["10.0.0.9", true],
        ["10.0.0.10", true],
        ["10.0.0.11", false],
        ["10.0.0.12", false],
    ]);
});

test("the accepted rows are written in one go, never over a row written meanwhile, and the undo takes back only untouched ones", () => {
    const rows = { "10.0.0.10": { sw: "someone", port: "1", note: "", rev: "", dirty: true, at: 1 } };
    const accepted = offered(devices, {}, portOf).filter((e) => e.checked);
    const written = acceptInto(rows, accepted, 42);
    assert.deepEqual(Object.keys(written), ["10.0.0.9", "10.0.0.15"]);
    assert.deepEqual(rows["10.0.0.9"], { sw: "A柜", port: "09", note: "", rev: "", dirty: true, at: 42 });
    assert.equal(rows["10.0.0.10"].sw, "someone");

    const edited = { ...rows, "10.0.0.9": { ...rows["10.0.0.9"], note: "一楼" } };
    undoInto(edited, written);
    assert.equal(edited["10.0.0.9"].note, "一楼", "an edit made after the accept stays");
    undoInto(rows, written);
    assert.equal(rows["10.0.0.9"], undefined);
    assert.equal(rows["10.0.0.10"].sw, "someone");
});
