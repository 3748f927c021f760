// The rule that merges drops into one alert, run on the alert queue alone.
import { test } from "node:test";
import assert from "node:assert/strict";
import { takeDrop } from "../../ui/alerts.js";

const T = 1_700_000_000_000;
let nextID = 1;
const down = (at, ...ips) => ({ id: nextID++, kind: "down", at, ips });
const up = (at, ...ips) => ({ id: nextID++, kind: "up", at, ips });

/** Feeds the events' drops through the queue in order; every drop sees the whole list, as in one poll. */
function replay(events, queue = { waiting: [], shown: null }) {
    let chimes = 0;
    for (const ev of events) if (ev.kind === "down" && !takeDrop(queue, ev, events)) chimes++;
    return { alerts: queue.waiting.map((a) => a.ips), chimes, queue };
}

test("drops merge or part by time and by returns in between", () => {
    const A = "192.168.1.10", B = "192.168.1.9", C = "192.168.1.30";
    const cases = [
        ["a run within 3 s of each other makes one alert in address order",
            [down(T, A), down(T + 1000, C), down(T + 2500, B)], [[B, A, C]]],
        ["a run keeps merging past 3 s from its first drop",
            [down(T, A), down(T + 2900, B), down(T + 5800, C)], [[B, A, C]]],
        ["exactly 3000 ms apart merge", [down(T, A), down(T + 3000, B)], [[B, A]]],
        ["3001 ms apart make two", [down(T, A), down(T + 3001, B)], [[A], [B]]],
        ["3.5 s apart make two", [down(T, A), down(T + 3500, B)], [[A], [B]]],
        ["a return of the alert's address in the same pass parts the next drop",
            [down(T, A), down(T + 1000, B), up(T + 1000, A)], [[A], [B]]],
        ["a return of another address does not part them",
            [down(T, A), up(T + 1000, C), down(T + 2000, B)], [[B, A]]],
        ["a return at the alert's own time does not count", [down(T, A), up(T, A), down(T + 1000, B)], [[B, A]]],
        ["a return after the drop does not count", [down(T, A), down(T + 1000, B), up(T + 2000, A)], [[B, A]]],
        ["an earlier drop never merges", [down(T, A), down(T - 1, B)], [[A], [B]]],
        ["a repeated address is listed once", [down(T, A, B), down(T + 500, B, C)], [[B, A, C]]],
        ["one event keeps its own order until a merge", [down(T, A, B)], [[A, B]]],
    ];
    for (const [name, events, alerts] of cases) {
        const result = replay(events);
        assert.deepEqual(result.alerts, alerts, name);
        assert.equal(result.chimes, alerts.length, name + ": one chime per alert");
    }
});

test("the shown alert takes drops only while nothing waits", () => {
    const shown = { id: 1, kind: "down", at: T, ips: ["10.0.0.5"] };
    const queue = { waiting: [], shown };
    assert.equal(takeDrop(queue, down(T + 1000, "10.0.0.2"), []), shown);
    assert.deepEqual(shown.ips, ["10.0.0.2", "10.0.0.5"]);
    assert.equal(shown.at, T + 1000);

    assert.equal(takeDrop(queue, down(T + 5000, "10.0.0.3"), []), null);
    const joined = takeDrop(queue, down(T + 6000, "10.0.0.4"), []);
    assert.equal(joined, queue.waiting[0], "the waiting alert is the candidate, not the shown one");
    assert.deepEqual(shown.ips, ["10.0.0.2", "10.0.0.5"]);
    assert.deepEqual(joined.ips, ["10.0.0.3", "10.0.0.4"]);
});

test("a queued alert owns a copy of the event's addresses", () => {
    const ev = down(T, "10.0.0.1");
    const { queue } = replay([ev]);
    queue.waiting[0].ips.push("10.0.0.2");
    assert.deepEqual(ev.ips, ["10.0.0.1"]);
});
