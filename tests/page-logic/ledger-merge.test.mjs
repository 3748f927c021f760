// The rules that fold the cloud ledger's answer into the local rows, and the
// login's credentials, run without a browser.
import { test } from "node:test";
import assert from "node:assert/strict";
import { basicAuth, mergeLedger } from "../../ui/ledger.js";

const IP = "192.168.1.20";
const row = (sw, port, rev, dirty, at = 1) => ({ sw, port, note: "", rev, dirty, at });

test("each ledger row is taken over, kept for the next sync, or marked as a conflict", () => {
    const ledger = row("A", "8", "r2", false, 50);
    const cases = [
        // name, local row, sent row, expected local row, conflict expected, again expected
        ["a colleague's new row is taken over clean", undefined, undefined, ledger, false, false],
        ["an update of a clean row is taken over", row("A", "7", "r1", false), undefined, ledger, false, false],
        ["the ledger holds what was sent: clean, on its revision",
            row("A", "8", "r1", true), row("A", "8", "r1", true), ledger, false, false],
        ["a dirty row the same as the ledger's is clean even if never sent", row("A", "8", "", true), undefined, ledger, false, false],
        ["sent, taken, and edited again meanwhile: the edit stays dirty on the new revision",
            row("A", "9", "r1", true, 60), row("A", "8", "r1", true), row("A", "9", "r2", true, 60), false, true],
        ["sent and taken, but saved meanwhile from another revision: a conflict",
            row("A", "9", "r0", true), row("A", "8", "r1", true), row("A", "9", "r0", true), true, false],
        ["changed here and differently in the ledger: a conflict, the local row untouched",
            row("B", "3", "r1", true), row("B", "3", "r1", true), row("B", "3", "r1", true), true, false],
        ["a never-confirmed row clashing with a colleague's: a conflict",
            row("B", "3", "", true), row("B", "3", "", true), row("B", "3", "", true), true, false],
        ["a missing revision counts as empty", { sw: "B", port: "3", note: "", dirty: true, at: 1 }, undefined,
            { sw: "B", port: "3", note: "", dirty: true, at: 1 }, true, false],
        ["a change on the ledger's revision not yet sent waits for the next sync",
            row("B", "3", "r2", true), undefined, row("B", "3", "r2", true), false, false],
    ];
    for (const [name, local, sent, expected, conflict, again] of cases) {
        const rows = local ? { [IP]: structuredClone(local) } : {};
        const result = mergeLedger(rows, { [IP]: ledger }, sent ? { [IP]: sent } : {});
        assert.deepEqual(rows, { [IP]: expected }, name);
        assert.deepEqual(result.conflicts, conflict ? { [IP]: ledger } : {}, name);
        assert.equal(result.again, again, name);
    }
});

test("rows the answer does not mention are left alone, and adopted rows keep the stored member order", () => {
    const unsent = row("C", "1", "r4", true);
    const rows = { "10.0.0.5": unsent, [IP]: row("A", "7", "r1", false) };
    mergeLedger(rows, { [IP]: { at: 9, rev: "r2", note: "门口", port: "8", sw: "A", dirty: true } }, { "10.0.0.5": unsent });
    assert.equal(rows["10.0.0.5"], unsent);
    assert.equal(JSON.stringify(rows[IP]), '{"sw":"A","port":"8","note":"门口","rev":"r2","dirty":false,"at":9}');
});

test("a ledger key that names a member of every object stays a plain entry", () => {
    const rows = {};
    mergeLedger(rows, JSON.parse('{"__proto__": {"sw":"X","port":"1","note":"","rev":"r1","at":1}}'), {});
    assert.equal(Object.getPrototypeOf(rows), Object.prototype);
    assert.deepEqual(Object.keys(rows), ["__proto__"], "the local store gets to refuse it");
});

test("credentials are the Base64 of the UTF-8 bytes of name, colon and password", () => {
    const cases = [
        ["vantoor-crew", "secret", "Basic dmFudG9vci1jcmV3OnNlY3JldA=="],
        ["工地", "密码", "Basic " + Buffer.from("工地:密码", "utf8").toString("base64")],
        ["a", "pa:ss 😀", "Basic " + Buffer.from("a:pa:ss 😀", "utf8").toString("base64")],
    ];
    for (const [user, password, expected] of cases) assert.equal(basicAuth(user, password), expected, user);
});
