// How the page follows the service's sessions and events, run without a page:
// each event is handled once, across polls, reloads and a restarted service.
import { test } from "node:test";
import assert from "node:assert/strict";
import { follow, normalState } from "../../ui/live.js";

const ev = (id) => ({ id, kind: "down", at: id * 1000, ips: ["10.0.0.1"] });
const answer = (session, runID, ids) => normalState({ session, runID, events: ids.map(ev) });
const START = { session: -1, runID: "", lastID: 0 };

test("events are handed on once, by session and run", () => {
    const seen = { "2.a": 5 };
    const seenOf = (session, runID) => seen[`${session}.${runID}`] ?? 0;
    const cases = [
        ["a fresh tab, no session yet", START, answer(0, "", []), true, [], 0],
        ["a fresh tab meets a session with events", START, answer(1, "a", [1, 2]), true, [1, 2], 2],
        ["the next poll brings one more", { session: 1, runID: "a", lastID: 2 }, answer(1, "a", [1, 2, 3]), false, [3], 3],
        ["nothing new", { session: 1, runID: "a", lastID: 3 }, answer(1, "a", [1, 2, 3]), false, [], 3],
        ["a reload goes on after what the tab handled", START, answer(2, "a", [4, 5, 6]), true, [6], 6],
        ["a restarted service reuses the number: the run tells", { session: 2, runID: "a", lastID: 6 },
            answer(2, "b", [1]), true, [1], 1],
        ["a new session starts from its own count", { session: 1, runID: "a", lastID: 3 }, answer(2, "a", [5, 6]), true, [6], 6],
    ];
    for (const [name, position, snap, newSession, freshIDs, lastID] of cases) {
        const step = follow(position, snap, seenOf);
        assert.deepEqual([step.newSession, step.fresh.map((e) => e.id), step.position.lastID], [newSession, freshIDs, lastID], name);
        assert.deepEqual([step.position.session, step.position.runID], [snap.session, snap.runID], name);
    }
});

test("an answer without lists or run id is read as empty ones", () => {
    const snap = normalState({ session: 1 });
    assert.deepEqual([snap.devices, snap.events, snap.runID], [[], [], ""]);
});
