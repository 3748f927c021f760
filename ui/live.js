// Following the service's state on the local page: a poll every half second,
// the session it belongs to (a restarted service numbers its sessions from 1
// again, so the run id tells them apart), and the last event handled, kept
// per tab so that a reload handles nothing twice. One per page.
import { request } from "./common.js";
import { NO_STATE } from "./field.js";

const POLL_INTERVAL_MS = 500;
const POLL_TIMEOUT_MS = 3500;

/** A state answer with its lists and run id always present. */
export const normalState = (answer) =>
    ({ ...answer, devices: answer.devices ?? [], events: answer.events ?? [], runID: answer.runID ?? "" });

/**
 * Where the page stands after a state answer. `position` is {session, runID,
 * lastID} (the last event handled); `seenOf(session, runID)` the last event a
 * tab handled in that session before, 0 when none. Returns the new position,
 * whether the answer belongs to another session, and the events not handled yet.
 */
export function follow(position, snap, seenOf) {
    const newSession = snap.session !== position.session || snap.runID !== position.runID;
    const from = newSession ? seenOf(snap.session, snap.runID) : position.lastID;
    const fresh = snap.events.filter((ev) => ev.id > from);
    return {
        position: { session: snap.session, runID: snap.runID, lastID: fresh.at(-1)?.id ?? from },
        newSession,
        fresh,
    };
}

/**
 * Starts following the service. `onState({snap, lost, newSession, fresh})` runs
 * after every poll: `newSession` when the answer belongs to another session
 * than the one before, `fresh` the events not handled yet. Returns the state as
 * last seen and `poll` to ask at once.
 */
export function followService(onState) {
    let snap = NO_STATE;
    let position = { session: -1, runID: "", lastID: 0 };
    let lost = false;
    let inflight = false;

    const seenKey = (session, runID) => `seen.${session}.${runID}`;

    function readSeen(session, runID) {
        try {
            const id = Number(sessionStorage.getItem(seenKey(session, runID)));
            return Number.isFinite(id) ? id : 0;
        } catch {
            return 0;
        }
    }

    function writeSeen() {
        try {
            sessionStorage.setItem(seenKey(position.session, position.runID), String(position.lastID));
        } catch {
            // A tab without session storage may alert again after a reload; nothing else breaks.
        }
    }

    async function poll() {
        if (inflight) return;
        inflight = true;
        try {
            const next = await request("/api/state", {}, POLL_TIMEOUT_MS);
            lost = false;
            snap = normalState(next);
            const step = follow(position, snap, readSeen);
            position = step.position;
            const { newSession, fresh } = step;
            writeSeen();
            onState({ snap, lost, newSession, fresh });
        } catch {
            lost = true;
            onState({ snap, lost, newSession: false, fresh: [] });
        } finally {
            inflight = false;
        }
    }

    poll();
    setInterval(poll, POLL_INTERVAL_MS);
    document.addEventListener("visibilitychange", () => {
        if (!document.hidden) poll();
    });
    return { snapshot: () => snap, lost: () => lost, poll };
}
