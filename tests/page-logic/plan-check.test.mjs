// The plan check of the site panel: counts and the form's messages, run
// without a page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { check } from "../../ui/plan.js";
import { ipsCaption } from "../../ui/field.js";

const BAD_RANGE = "请照摄像机的 IP 填四组数字，中间用点隔开，比如 192.168.177.11。只查工地内网的 IP。";
const BACKWARDS = "开头的 IP 要放小号，结尾放大号。";
const BAD_ENTRY = "这个 IP 填错了，或不属于内网：";
const EMPTY = "先粘贴要找的 IP，也可以选一个每行写一个 IP 的文件。";
const TOO_MANY = "一次最多查 512 个 IP，请分两次查。";
const BAD_PORT = "请照摄像机设置填服务端口号，只能填 1 到 65535 的整数。";

const range = (start, end, more = {}) => ({ mode: "range", start, end, ips: [], method: "icmp", port: 554, ...more });
const list = (ips, more = {}) => ({ mode: "list", start: "", end: "", ips, method: "icmp", port: 0, ...more });
const addresses = (n) => Array.from({ length: n }, (_, i) => `10.1.${i >> 8}.${i & 255}`);

test("plans that pass give their address count", () => {
    const cases = [
        ["the untouched form", range("192.168.177.11", "192.168.177.180"), 170],
        ["a range of one", range("10.0.0.7", "10.0.0.7"), 1],
        ["a range of exactly 512", range("10.0.0.0", "10.0.1.255"), 512],
        ["512 list entries", list(addresses(512)), 512],
        ["icmp ignores an empty port", list(["172.16.0.1"], { port: 0 }), 1],
        ["tcp with the lowest port", range("192.168.0.1", "192.168.0.2", { method: "tcp", port: 1 }), 2],
        ["tcp with the highest port", range("192.168.0.1", "192.168.0.2", { method: "tcp", port: 65535 }), 2],
        ["an unknown mode is checked as a list", list(["10.0.0.1", "10.0.0.2"], { mode: "other" }), 2],
    ];
    for (const [name, plan, count] of cases) assert.equal(check(plan), count, name);
});

test("plans that fail give the form's message, first failure first", () => {
    const long = "192.168.1.1" + "x".repeat(80);
    const cases = [
        ["public start", range("8.8.8.8", "10.0.0.1"), BAD_RANGE],
        ["leading zero in end", range("10.0.0.1", "10.0.0.010"), BAD_RANGE],
        ["blank before start", range(" 10.0.0.1", "10.0.0.2"), BAD_RANGE],
        ["end below start", range("10.0.0.9", "10.0.0.8"), BACKWARDS],
        ["513 addresses in a range", range("10.0.0.1", "10.0.2.1"), TOO_MANY],
        ["a part above 255", list(["10.0.0.1", "10.0.0.256", "bad"]), BAD_ENTRY + "10.0.0.256"],
        ["an entry cut to 60 characters", list([long]), BAD_ENTRY + long.slice(0, 60)],
        ["an empty list", list([]), EMPTY],
        ["a list without the ips member", { mode: "list", method: "icmp", port: 0 }, EMPTY],
        ["513 list entries", list(addresses(513)), TOO_MANY],
        ["tcp without a port", range("10.0.0.1", "10.0.0.2", { method: "tcp", port: 0 }), BAD_PORT],
        ["tcp with 65536", range("10.0.0.1", "10.0.0.2", { method: "tcp", port: 65536 }), BAD_PORT],
        ["tcp with a fraction", range("10.0.0.1", "10.0.0.2", { method: "tcp", port: 55.5 }), BAD_PORT],
        ["the address before the port", range("10.0.0.1", "x", { method: "tcp", port: 0 }), BAD_RANGE],
    ];
    for (const [name, plan, message] of cases) assert.throws(() => check(plan), { message }, name);
});

test("an address list is captioned by its first three", () => {
    assert.equal(ipsCaption(["10.0.0.1"]), "10.0.0.1");
    assert.equal(ipsCaption(["10.0.0.1", "10.0.0.2", "10.0.0.3"]), "10.0.0.1、10.0.0.2、10.0.0.3");
    assert.equal(ipsCaption(addresses(5)), "10.1.0.0、10.1.0.1、10.1.0.2 等 5 台");
});
