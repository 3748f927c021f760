// The switch section's pure rules, run without a page: the form's rows read
// into the list, panel numbers from port names, a found port in the crew's
// words, labels that disagree with a switch, a failed switch's last good
// ports, problems grouped, and the notes that never say "0 台" without why.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
    crewCaption, crewPort, disagrees, fitsLabel, groupProblems, keepLastGood, lookupNote, panelNumber, readSwitchForm,
    readV3Fields, sameList, summaryText,
} from "../../ui/switches.js";

test("panel numbers come from the port names that carry a plain one, in the crew's two-digit form", () => {
    const cases = [
        ["Gi1/0/8", "08"],
        ["GigabitEthernet0/0/47", "47"],
        ["TenGigabitEthernet1/1/1", "01"],
        ["ge-0/0/3", "03"],
        ["port 5", "05"],
        ["Port 12", "12"],
        ["Ethernet1/10", "10"],
        ["1:5", "05"],
        ["7", "07"],
        ["Fa0/24", "24"],
        ["swp48", "48"],
        ["eth1/0/112", "112"],
        // A stack: members beyond the first repeat the first's jacks.
        ["Gi2/0/8", "2/08"],
        ["TenGigabitEthernet3/1/4", "3/04"],
        ["ge-1/0/3", "03"],
        // No jack on the panel, or no plain number.
        ["Po1", ""],
        ["Port-channel3", ""],
        ["Vlan20", ""],
        ["vlan 20", ""],
        ["ae0", ""],
        ["Gi1/0/8.100", ""],
        ["lo0", ""],
        ["Trk1", ""],
        ["mgmt0", ""],
        ["", ""],
        ["GigabitEthernet 1/0/8 (uplink)", ""],
        ["0", ""],
        ["port 10000", ""],
    ];
    for (const [name, jack] of cases) assert.equal(panelNumber(name), jack, name);
});

const LIST = [
    { address: "10.77.0.2", community: "ro", name: "A柜2号机" },
    { address: "10.77.0.3", community: "ro" },
];
const found = (extra = {}) => ({ switch: "10.77.0.2", name: "core-a", port: "Gi1/0/8", shared: false, ...extra });

test("a found port speaks the crew's words: their name for the switch, the panel number, the switch's own beside", () => {
    const longName = "x".repeat(71);
    const cases = [
        ["crew name and jack", found(), { sw: "A柜2号机", port: "08", own: "core-a · Gi1/0/8" }],
        ["no crew name: the switch's own", found({ switch: "10.77.0.3" }), { sw: "core-a", port: "08", own: "core-a · Gi1/0/8" }],
        ["a 71-character sysName is never prefilled", found({ switch: "10.77.0.3", name: longName }),
            { sw: "10.77.0.3", port: "08", own: `${longName} · Gi1/0/8`, ownNameTooLong: true }],
        ["a crew name wins over a long sysName", found({ name: longName }), { sw: "A柜2号机", port: "08", ownNameTooLong: false }],
        ["no sysName", found({ switch: "10.77.0.3", name: "" }), { sw: "10.77.0.3", own: "10.77.0.3 · Gi1/0/8" }],
        ["no plain number: the port's own name", found({ port: "Trk1" }), { port: "Trk1" }],
        ["a port name too long for a label", found({ port: "p".repeat(40) }), { port: "" }],
        ["the VLAN", found({ vlan: 20 }), { vlan: 20 }],
        ["no VLAN", found(), { vlan: null }],
        ["the same MAC", found({ shared: true, sameMacAs: ["10.0.0.9"] }), { shared: true, sameMacAs: ["10.0.0.9"] }],
        ["behind another switch", found({ behind: { name: "edge-7", port: "g1", address: "10.77.0.9" } }),
            { behind: { name: "edge-7", port: "g1", address: "10.77.0.9" } }],
    ];
    for (const [what, answer, expected] of cases) {
        const port = crewPort(answer, LIST);
        for (const [key, value] of Object.entries(expected)) assert.deepEqual(port[key], value, `${what}: ${key}`);
    }
    assert.equal(crewCaption(crewPort(found({ vlan: 20 }), LIST)), "A柜2号机 · 08 · VLAN 20");
    assert.equal(crewCaption(crewPort(found(), LIST)), "A柜2号机 · 08");
});

test("a label disagrees with the switch only when neither the switch nor the jack is one the switch knows", () => {
    const cases = [
        ["the crew's name and jack", { sw: "A柜2号机", port: "08" }, found(), false],
        ["jack without its zero", { sw: "A柜2号机", port: "8" }, found(), false],
        ["blanks and case differ", { sw: "a柜 2号机", port: "08" }, found(), false],
        ["the switch's own words", { sw: "core-a", port: "Gi1/0/8" }, found(), false],
        ["the switch's address", { sw: "10.77.0.2", port: "08" }, found(), false],
        ["a moved camera", { sw: "A柜2号机", port: "02" }, found(), true],
        ["another switch", { sw: "B柜", port: "08" }, found(), true],
        ["a shared port proves nothing", { sw: "B柜", port: "02" }, found({ shared: true }), false],
        ["the same MAC proves nothing", { sw: "B柜", port: "02" }, found({ sameMacAs: ["10.0.0.9"] }), false],
    ];
    for (const [what, label, answer, expected] of cases) {
        assert.equal(disagrees(label, crewPort(answer, LIST), answer), expected, what);
    }
    assert.equal(disagrees(undefined, crewPort(found(), LIST), found()), false, "no label");
    assert.equal(disagrees({ sw: "B", port: "1" }, null, null), false, "no port");
});

test("the form's rows become the list: each switch its own community, the default where a row has none", () => {
    const row = (address, community = "", name = "") => ({ address, community, name });
    const cases = [
        ["own and default communities", [row("10.0.0.2", "a", "A柜"), row("10.0.0.3"), row("")], "def",
            { switches: [{ address: "10.0.0.2", community: "a", name: "A柜" }, { address: "10.0.0.3", community: "def" }] }],
        ["blanks trimmed", [row(" 10.0.0.2 ", " a ", " A柜 2号机 ")], "",
            { switches: [{ address: "10.0.0.2", community: "a", name: "A柜 2号机" }] }],
        ["nothing typed", [row(""), row("")], "def", { switches: [] }],
        ["no community anywhere", [row("10.0.0.2")], " ", { error: "请填交换机的团体名（community），问管交换机的人要只读的那个（10.0.0.2）" }],
        ["public address", [row("8.8.8.8", "a")], "", { error: "交换机的 IP 要像 192.168.1.2 这样（8.8.8.8）" }],
        ["leading zero", [row("10.0.0.02", "a")], "", { error: "交换机的 IP 要像 192.168.1.2 这样（10.0.0.02）" }],
        ["a name without an address", [row("", "", "A柜")], "def", { error: "这一行填了团体名或叫法，却没填交换机的 IP" }],
        ["twice", [row("10.0.0.2", "a"), row("10.0.0.2", "b")], "", { error: "这台交换机填了两次（10.0.0.2）" }],
        ["a name too long", [row("10.0.0.2", "a", "柜".repeat(65))], "", { error: "交换机的叫法最多 64 个字（10.0.0.2）" }],
        ["seventeen", Array.from({ length: 17 }, (_, i) => row(`10.0.0.${i + 1}`, "a")), "", { error: "最多填 16 台交换机" }],
    ];
    for (const [what, rows, community, expected] of cases) assert.deepEqual(readSwitchForm(rows, community), expected, what);
});

test("a v3 list: every switch as the one user, no community asked for, passwords sent only when typed", () => {
    const fields = (more) => ({ user: "crew-ro", auth: "sha", authPassword: "", priv: "aes", privPassword: "", ...more });
    const cases = [
        ["saved passwords are left out", fields(), { v3: { version: 3, user: "crew-ro", auth: "sha", priv: "aes" } }],
        ["typed passwords are sent", fields({ authPassword: "auth-pass", privPassword: "p".repeat(64) }),
            { v3: { version: 3, user: "crew-ro", auth: "sha", priv: "aes", authPassword: "auth-pass", privPassword: "p".repeat(64) } }],
        ["no privacy: its password is not sent", fields({ priv: "none", authPassword: "auth-pass", privPassword: "left-over" }),
            { v3: { version: 3, user: "crew-ro", auth: "sha", priv: "none", authPassword: "auth-pass" } }],
        ["no user", fields({ user: "" }), { error: "请填 SNMPv3 用户名（1 到 32 个英文字母、数字或符号），问管交换机的人要只读的那个" }],
        ["33-character user", fields({ user: "u".repeat(33) }), { error: "请填 SNMPv3 用户名（1 到 32 个英文字母、数字或符号），问管交换机的人要只读的那个" }],
        ["7-character password", fields({ authPassword: "1234567" }), { error: "SNMPv3 的密码要填 8 到 64 个英文字母、数字或符号" }],
        ["65-character password", fields({ privPassword: "p".repeat(65) }), { error: "SNMPv3 的密码要填 8 到 64 个英文字母、数字或符号" }],
        ["a password not in ASCII", fields({ authPassword: "密码密码密码密码" }), { error: "SNMPv3 的密码要填 8 到 64 个英文字母、数字或符号" }],
    ];
    for (const [what, typed, expected] of cases) assert.deepEqual(readV3Fields(typed), expected, what);

    const { v3 } = readV3Fields(fields());
    const row = (address, community = "", name = "") => ({ address, community, name });
    assert.deepEqual(readSwitchForm([row("10.0.0.2", "left-over", "A柜"), row("10.0.0.3"), row("")], "", v3), {
        switches: [{ address: "10.0.0.2", ...v3, name: "A柜" }, { address: "10.0.0.3", ...v3 }],
    });
    assert.deepEqual(readSwitchForm([row("", "left-over")], "", v3), { switches: [] }, "a community alone is no row in v3");

    // As the service answers a v3 list: no community, no passwords.
    const kept = [{ address: "10.0.0.2", version: 3, user: "crew-ro", auth: "sha", priv: "aes" }];
    assert.equal(sameList(kept, [{ address: "10.0.0.2", ...v3 }]), true);
    assert.equal(sameList(kept, [{ address: "10.0.0.2", ...v3, authPassword: "auth-pass" }]), false, "a typed password");
    assert.equal(sameList(kept, [{ address: "10.0.0.2", ...v3, priv: "des" }]), false);
    assert.equal(sameList(kept, [{ address: "10.0.0.2", ...v3, user: "crew-rw" }]), false);
    assert.equal(sameList(kept, [{ address: "10.0.0.2", community: "crew-ro" }]), false, "v2c instead");
});

test("the form differs from the kept list when any switch, community or name differs", () => {
    const kept = [{ address: "10.0.0.2", community: "a", name: "A柜" }, { address: "10.0.0.3", community: "b" }];
    assert.equal(sameList(kept, kept.map((s) => ({ ...s }))), true);
    assert.equal(sameList(kept, [kept[0], { ...kept[1], name: "" }]), true, "no name is an empty name");
    assert.equal(sameList(kept, [kept[0], { ...kept[1], community: "c" }]), false);
    assert.equal(sameList(kept, [kept[0], { ...kept[1], name: "B柜" }]), false);
    assert.equal(sameList(kept, [kept[1], kept[0]]), false);
    assert.equal(sameList(kept, [kept[0]]), false);
});

test("a switch that fails keeps its last good ports, marked with their time; others' ports follow the new answer", () => {
    const before = {
        at: 1000,
        ports: { "10.0.0.11": { switch: "10.77.0.2", port: "1" }, "10.0.0.12": { switch: "10.77.0.3", port: "2" },
            "10.0.0.13": { switch: "10.77.0.2", port: "3", since: 500 } },
        problems: [],
    };
    const after = { at: 2000, ports: { "10.0.0.14": { switch: "10.77.0.3", port: "4" } }, problems: [{ switch: "10.77.0.2", message: "x" }] };
    assert.deepEqual(keepLastGood(before, after).ports, {
        "10.0.0.14": { switch: "10.77.0.3", port: "4" },
        "10.0.0.11": { switch: "10.77.0.2", port: "1", since: 1000 },
        "10.0.0.13": { switch: "10.77.0.2", port: "3", since: 500 },
    });
    // A switch that answers again replaces its kept ports with what it says now.
    const again = { at: 3000, ports: {}, problems: [] };
    assert.deepEqual(keepLastGood(keepLastGood(before, after), again).ports, {});
});

test("identical problems share one line, in the order first met", () => {
    const problems = [
        { switch: "10.0.0.2", message: "地址不通" },
        { switch: "10.0.0.3", message: "团体名不对" },
        { switch: "10.0.0.4", message: "地址不通" },
    ];
    assert.deepEqual(groupProblems(problems), [
        { message: "地址不通", switches: ["10.0.0.2", "10.0.0.4"] },
        { message: "团体名不对", switches: ["10.0.0.3"] },
    ]);
    assert.deepEqual(groupProblems(Array.from({ length: 14 }, (_, i) => ({ switch: `10.0.0.${i}`, message: "同一句" }))).length, 1);
    assert.deepEqual(groupProblems(undefined), []);
});

test("the note never says 0 found without a reason, and the summary counts the switches that did not answer", () => {
    const at = 1715000000000;
    const cases = [
        [{ busy: true }, { listed: 2 }, /^正在查交换机……$/],
        [{ at: 0 }, { listed: 0 }, /^填好交换机/],
        [{ at: 0 }, { listed: 2, running: false }, /^还没开始找线/],
        [{ at, ports: { a: {} } }, { listed: 1 }, /查过，1 台设备查到了插孔。$/],
        [{ at, ports: {}, problems: [] }, { listed: 1, running: false }, /0 台.*先点“开始找线”/],
        [{ at, ports: {}, problems: [{ switch: "s", message: "m" }] }, { listed: 1 }, /0 台.*交换机都没查成/],
        [{ at, ports: {}, problems: [] }, { listed: 2 }, /0 台.*没填的交换机/],
    ];
    for (const [answer, context, expected] of cases) assert.match(lookupNote(answer, context), expected, JSON.stringify(answer));
    assert.equal(summaryText(3, { problems: [] }), "交换机查插孔（3 台）");
    assert.equal(summaryText(3, { problems: [{ switch: "a", message: "x" }, { switch: "a", message: "y" }, { switch: "b", message: "x" }] }),
        "交换机查插孔（3 台），2 台没查成");
});

test("a text fits a label's switch name when it is not blank, short enough and has no control characters", () => {
    const cases = [["A柜2号机", true], ["柜".repeat(64), true], ["柜".repeat(65), false], ["  ", false], ["a\nb", false],
        ["", false], [undefined, false]];
    for (const [text, fits] of cases) assert.equal(fitsLabel(text), fits, String(text));
});
