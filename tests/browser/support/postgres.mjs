// A real PostgreSQL for the page's sync tests against the ledger on
// PostgreSQL: Debian's initdb and pg_ctl run as the unprivileged user nobody
// in a temporary folder, on a loopback port; removed at the end.
import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { chownSync, existsSync, mkdtempSync, appendFileSync, rmSync, unlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const BIN = "/usr/lib/postgresql/15/bin";
const USER = "vantoor";
const NOBODY = { uid: 65534, gid: 65534 };

/** Why PostgreSQL cannot be started here, or "" when it can. */
export function postgresMissing() {
    if (!existsSync(join(BIN, "initdb"))) return "PostgreSQL 15 is not installed (scripts/setup.sh)";
    if (process.getuid() !== 0) return "PostgreSQL is run as nobody, which needs root to start";
    return "";
}

function asNobody(args, input) {
    const run = spawnSync("setpriv", [`--reuid=${NOBODY.uid}`, `--regid=${NOBODY.gid}`, "--clear-groups", ...args],
        { input, encoding: "utf8", timeout: 120000 });
    if (run.status !== 0) throw new Error(`${args[0]} failed: ${run.stdout}${run.stderr}`);
    return run.stdout;
}

/** Starts a server on `port`; `uri(database)` is the site's -db. */
export function startPostgres(port) {
    const folder = mkdtempSync(join(tmpdir(), "vantoor-pg-"));
    chownSync(folder, NOBODY.uid, NOBODY.gid);
    const data = join(folder, "data");
    const password = "pw-" + randomBytes(8).toString("hex");
    const pwfile = join(folder, "pw");
    writeFileSync(pwfile, password + "\n");
    chownSync(pwfile, NOBODY.uid, NOBODY.gid);
    asNobody([`${BIN}/initdb`, "-D", data, "-U", USER, "--pwfile", pwfile, "-E", "UTF8", "--no-locale",
        "--auth-local=trust", "--auth-host=scram-sha-256"]);
    unlinkSync(pwfile);
    appendFileSync(join(data, "postgresql.auto.conf"), [`port = ${port}`, "listen_addresses = '127.0.0.1'",
        `unix_socket_directories = '${folder}'`, "shared_buffers = 16MB", "max_connections = 40", ""].join("\n"));
    const pgCtl = (...args) => asNobody([`${BIN}/pg_ctl`, "-D", data, "-w", "-t", "60", ...args]);
    pgCtl("-l", join(folder, "server.log"), "start");
    return {
        createDatabase(name) {
            asNobody([`${BIN}/psql`, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", folder, "-p", String(port), "-U", USER,
                "-d", "postgres", "-c", `CREATE DATABASE "${name}"`]);
            return `postgresql://${USER}:${password}@127.0.0.1:${port}/${name}`;
        },
        stop() {
            try {
                pgCtl("-m", "immediate", "stop");
            } finally {
                rmSync(folder, { recursive: true, force: true });
            }
        },
    };
}
