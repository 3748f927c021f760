// What the status strip says for a state of the service, run without a page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { stripView, NO_STATE } from "../../ui/field.js";

const device = (ip, state, checked = true) => ({ ip, state, checked });
const state = (more) => ({ ...NO_STATE, session: 3, runID: "r", running: true, ready: true, lastRound: 0, ...more });
const DEVICES = [
    device("10.0.0.1", "online"), device("10.0.0.2", "online"), device("10.0.0.3", "offline"),
    device("10.0.0.4", "unknown"), device("10.0.0.5", "unknown", false),
];

test("the strip's status, guidance and error line follow the state", () => {
    const cases = [
        ["before any session, local", NO_STATE, false, true,
            ["还没开始找", "先点“开始找线”，看到“可以拔一根线了”再动手。", ""]],
        ["before any session, online entry page", NO_STATE, false, false,
            ["还没开始找", "先在工地电脑打开工具，才能看到哪些摄像机连着。", ""]],
        ["lost wins over everything", state({ devices: DEVICES }), true, true,
            ["电脑上的找线工具断开了", "重新打开“启动Vantoor”。连上后就能继续看。", "网页和找线工具断开了。下面显示的是刚才的结果。"]],
        ["stopped", state({ running: false, devices: DEVICES }), false, true,
            ["已停下，下面是上次的结果", "现在看到的是上次查的结果。再点“开始找线”，会从头查一遍。", ""]],
        ["first round", state({ ready: false, devices: DEVICES, problem: "没有权限" }), false, true,
            ["正在点名，先别拔线", "先让所有线都插着，等电脑把每个 IP 查一遍。", "没有权限"]],
        ["nothing found", state({ devices: [device("10.0.0.4", "unknown")] }), false, true,
            ["正在盯着网线", "一个 IP 都没找到。先看电脑有没有接到监控交换机，再核对 IP 是否填对。摄像机开着还查不到，就点“换个查法”。", ""]],
        ["a cable out", state({ devices: DEVICES }), false, true,
            ["正在盯着网线", "把刚拔的线插回原孔。等屏幕提示“又连上了”，再拔下一根。", ""]],
        ["all in", state({ devices: DEVICES.filter((d) => d.state !== "offline") }), false, true,
            ["正在盯着网线", "可以拔一根线了。看屏幕弹出哪个 IP，再把线插回原孔。", ""]],
    ];
    for (const [name, snap, lost, onLocalPage, expected] of cases) {
        const view = stripView(snap, lost, onLocalPage);
        assert.deepEqual([view.status, view.guidance, view.problem], expected, name);
    }
});

test("the counters: dashes before a session, the unchecked left out of 'not found'", () => {
    const counters = (view) => [view.total, view.online, view.offline, view.unknown, view.hasLoss, view.live];
    assert.deepEqual(counters(stripView(NO_STATE, false, true)), ["—", "—", "—", "—", false, false]);
    assert.deepEqual(counters(stripView(state({ devices: DEVICES }), false, true)), ["5", "2", "1", "1", true, true]);
    assert.equal(stripView(state({ devices: DEVICES }), true, true).live, false, "a lost service is not live");
});

test("the stamp: progress of the first round, else the last round's time", () => {
    assert.equal(stripView(state({ ready: false, devices: DEVICES }), false, true).stamp, "已查 4 / 5");
    assert.equal(stripView(state({ devices: DEVICES }), false, true).stamp, "还没开始");
    assert.match(stripView(state({ devices: DEVICES, lastRound: Date.UTC(2026, 0, 1, 8, 5, 9) }), false, true).stamp,
        /^上次检查 \d\d:\d\d:\d\d$/);
});
