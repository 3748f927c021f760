// The workbook of the label book, read back by an independent reader (SheetJS)
// and, for the archive itself, by walking the ZIP headers.
import { test } from "node:test";
import assert from "node:assert/strict";
import XLSX from "xlsx";
import { spreadsheet } from "../../ui/sheet.js";

const HEADER = ["设备 IP", "哪台交换机", "几号插孔", "摄像机位置", "记录时间"];

const partText = (bytes, name) => {
    const archive = XLSX.CFB.read(bytes, { type: "array" });
    const index = archive.FullPaths.findIndex((path) => path.endsWith("/" + name));
    return Buffer.from(archive.FileIndex[index].content).toString("utf8");
};

/** Names, compression methods and extra-field lengths of the ZIP's local entries, in order. */
function zipEntries(bytes) {
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const entries = [];
    for (let at = 0; view.getUint32(at, true) === 0x04034b50; ) {
        const method = view.getUint16(at + 8, true);
        const compressedSize = view.getUint32(at + 18, true);
        const nameLength = view.getUint16(at + 26, true);
        const extraLength = view.getUint16(at + 28, true);
        const name = Buffer.from(bytes.subarray(at + 30, at + 30 + nameLength)).toString("utf8");
        entries.push({ name, method, extraLength });
        at += 30 + nameLength + extraLength + compressedSize;
    }
    return entries;
}

test("the workbook reads back with its sheet, frozen header, filter and widths", () => {
    const rows = [
        ["192.168.1.9", "A 柜", "08", "一楼东门", "2024/5/6 14:03:02"],
        ["192.168.1.10", "B 柜", "1", "", "2024/5/7 09:00:00"],
        ["10.0.0.5", "C", "24", "二楼", "Invalid Date"],
    ];
    const bytes = spreadsheet(rows);
    const book = XLSX.read(bytes, { type: "array", cellStyles: true });
    assert.deepEqual(book.SheetNames, ["网线记录"]);
    const sheet = book.Sheets["网线记录"];

    assert.deepEqual(XLSX.utils.sheet_to_json(sheet, { header: 1, defval: "" }), [HEADER, ...rows]);
    assert.deepEqual(sheet["!autofilter"], { ref: "A1:E4" });
    assert.deepEqual(sheet["!cols"].map((c) => c.width), [20, 24, 13, 35, 24]);
    for (const ref of ["C2", "E2", "D3"]) assert.equal(sheet[ref].t, "s", `${ref} is text`);

    const xml = partText(bytes, "xl/worksheets/sheet1.xml");
    assert.match(xml, /<pane ySplit="1" topLeftCell="A2" activePane="bottomLeft" state="frozen"\/>/);
    assert.match(partText(bytes, "[Content_Types].xml"), /^<\?xml version="1\.0" encoding="UTF-8" standalone="yes"\?><Types /);
});

test("the archive packs the five parts in order, deflated, without extra fields", () => {
    const entries = zipEntries(spreadsheet([]));
    assert.deepEqual(entries.map((e) => e.name), [
        "[Content_Types].xml",
        "_rels/.rels",
        "xl/workbook.xml",
        "xl/_rels/workbook.xml.rels",
        "xl/worksheets/sheet1.xml",
    ]);
    for (const entry of entries) {
        assert.equal(entry.method, 8, `${entry.name} is deflated`);
        assert.equal(entry.extraLength, 0, `${entry.name} has no extra field`);
    }
});

test("an empty book gives the header alone, filtered on row 1", () => {
    const sheet = XLSX.read(spreadsheet([]), { type: "array" }).Sheets["网线记录"];
    assert.deepEqual(XLSX.utils.sheet_to_json(sheet, { header: 1 }), [HEADER]);
    assert.deepEqual(sheet["!autofilter"], { ref: "A1:E1" });
});

test("cell texts survive markup characters and lose only forbidden control characters", () => {
    const cases = [
        { given: `A & B <柜> "1" 'x'`, read: `A & B <柜> "1" 'x'` },
        { given: "门\u000b口\u0000\u001f", read: "门口" },
        { given: "行一\n行二\t尾", read: "行一\n行二\t尾" },
        { given: "  两头空格  ", read: "  两头空格  " },
        { given: undefined, read: "" },
    ];
    const bytes = spreadsheet(cases.map((c) => ["192.168.1.1", "sw", "1", c.given, ""]));
    const sheet = XLSX.read(bytes, { type: "array" }).Sheets["网线记录"];
    cases.forEach((c, i) => {
        const cell = sheet[`D${i + 2}`];
        assert.equal(cell?.v ?? "", c.read, JSON.stringify(c.given));
    });
});
