// Simulated managed switches for the page's tests, as tests/netlab's
// switchlab.py builds them: a namespace with one leg in the camera bench's
// bridge and net-snmp's snmpd inside, serving a forwarding table made from
// the bench cameras' MAC addresses (tests/netlab/switch_tables.py answers
// snmpd's pass_persist requests). Only inside the sandbox.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const TABLES = new URL("../../netlab/switch_tables.py", import.meta.url).pathname;
const BRIDGE = "vlbr0";
const BASE_PORT_IFINDEX = "1.3.6.1.2.1.17.1.4.1.2";
const TP_FDB_PORT = "1.3.6.1.2.1.17.4.3.1.2";
const TP_FDB_STATUS = "1.3.6.1.2.1.17.4.3.1.3";
const Q_FDB_PORT = "1.3.6.1.2.1.17.7.1.2.2.1.2";
const Q_FDB_STATUS = "1.3.6.1.2.1.17.7.1.2.2.1.3";
const IF_NAME = "1.3.6.1.2.1.31.1.1.1.1";
const LEARNED = 3;
const STARTUP_WAIT_MS = 10000;

/** Why no simulated switch can run here, or "" when it can. */
export function switchMissing() {
    if (!["/usr/sbin/snmpd", "/usr/bin/snmpd"].some(existsSync)) return "snmpd is not installed (scripts/setup.sh)";
    if (!existsSync("/usr/bin/python3")) return "python3 is not installed";
    return "";
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * Starts one switch at `address` (on the bench's subnet) answering
 * `community` (or, with `v3User` {user, auth, authPassword, priv,
 * privPassword} in snmpd's words, that SNMPv3 user alone), named `name` (its sysName). `ports` maps a port number to
 * the MACs (byte arrays) learned on it; `portName(n)` is the switch's name
 * for port n. With `vlan` the MACs are served in Q-BRIDGE-MIB's table of
 * that VLAN's forwarding database instead of BRIDGE-MIB's. Returns `stop()`.
 */
export async function startSwitch({ ns, address, community, name, ports, portName = (n) => `Gi1/0/${n}`, vlan = null, v3User = null }) {
    const work = mkdtempSync(join(tmpdir(), `switch-${ns}-`));
    const bridge = {};
    const names = {};
    for (const [port, macs] of Object.entries(ports)) {
        const n = Number(port);
        bridge[`${BASE_PORT_IFINDEX}.${n}`] = ["integer", 100 + n];
        names[`${IF_NAME}.${100 + n}`] = ["string", portName(n)];
        for (const mac of macs) {
            const [portColumn, statusColumn, index] = vlan === null
                ? [TP_FDB_PORT, TP_FDB_STATUS, mac.join(".")]
                : [Q_FDB_PORT, Q_FDB_STATUS, `${vlan}.${mac.join(".")}`];
            bridge[`${portColumn}.${index}`] = ["integer", n];
            bridge[`${statusColumn}.${index}`] = ["integer", LEARNED];
        }
    }
    writeFileSync(join(work, "bridge.json"), JSON.stringify(bridge));
    writeFileSync(join(work, "names.json"), JSON.stringify(names));
    const serve = `/usr/bin/python3 -B ${TABLES}`;
    writeFileSync(join(work, "snmpd.conf"), [
        `agentAddress udp:${address}:161`,
        ...(v3User
            ? [`createUser ${v3User.user} ${v3User.auth} "${v3User.authPassword}" ${v3User.priv} "${v3User.privPassword}"`,
                `rouser ${v3User.user} priv`]
            : [`rocommunity ${community}`]),
        `sysName ${name}`,
        `pass_persist .1.3.6.1.2.1.17 ${serve} ${work}/bridge.json`,
        `pass_persist .${IF_NAME} ${serve} ${work}/names.json`,
        "",
    ].join("\n"));

    execFileSync("ip", ["netns", "add", ns]);
    const link = `vlsw${ns}`;
    execFileSync("ip", ["-batch", "-"], {
        input: [`link add ${link} type veth peer name eth0 netns ${ns}`, `link set ${link} master ${BRIDGE}`, `link set ${link} up`].join("\n") + "\n",
    });
    execFileSync("ip", ["-n", ns, "-batch", "-"], { input: [`addr add ${address}/24 dev eth0`, "link set eth0 up", "link set lo up"].join("\n") + "\n" });
    // Without the host's own interface tables: the switch's names are the only ones served.
    const child = spawn("ip", ["netns", "exec", ns, "snmpd", "-f", "-C", "-c", join(work, "snmpd.conf"), "-Lf", join(work, "log"),
        "-I", "-ifTable,-ifXTable,-interfaces"], { stdio: "ignore", env: { ...process.env, SNMP_PERSISTENT_DIR: work, MIBS: "" } });
    for (const deadline = Date.now() + STARTUP_WAIT_MS; ; await sleep(50)) {
        if (execFileSync("ip", ["netns", "exec", ns, "ss", "-lun"], { encoding: "utf8" }).includes(`${address}:161`)) break;
        if (child.exitCode !== null || Date.now() > deadline) throw new Error(`snmpd in ${ns} did not start`);
    }
    return {
        address,
        stop() {
            child.kill("SIGKILL");
        },
    };
}
