// The label book's rows as plain values: a rows map keyed by address, read and
// written so that no key can reach Object's prototype, and compared by what a
// crew member wrote. Pure; shared by the book, the ledger sync and the field view.

/** The row stored for an address, never something inherited from Object. */
export const rowOf = (rows, ip) => (Object.hasOwn(rows, ip) ? rows[ip] : undefined);

/** Sets a row as the map's own member whatever the key, so a hostile key cannot reach the prototype. */
export const put = (rows, ip, row) =>
    Object.defineProperty(rows, ip, { value: row, enumerable: true, writable: true, configurable: true });

/** Two rows are the same when both exist and their texts agree; cloud bookkeeping does not count. */
export const same = (a, b) => !!a && !!b && a.sw === b.sw && a.port === b.port && a.note === b.note;

export const copy = (value) => JSON.parse(JSON.stringify(value));
