// Builds the label book as an .xlsx workbook in memory: five fixed XML parts,
// one worksheet of inline strings, packed as a ZIP archive by fflate.
import { strToU8, zipSync } from "fflate";

const COMPRESSION_LEVEL = 4;
const SHEET_TITLE = "网线记录";
const COLUMNS = [
    { letter: "A", width: 20, header: "设备 IP" },
    { letter: "B", width: 24, header: "哪台交换机" },
    { letter: "C", width: 13, header: "几号插孔" },
    { letter: "D", width: 35, header: "摄像机位置" },
    { letter: "E", width: 24, header: "记录时间" },
];

const CONTENT_TYPES_NS = "http://schemas.openxmlformats.org/package/2006/content-types";
const PACKAGE_RELS_NS = "http://schemas.openxmlformats.org/package/2006/relationships";
const DOCUMENT_RELS_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const SPREADSHEET_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

const XML_DECLARATION = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>';

// Characters XML 1.0 does not allow; tab, line feed and carriage return stay.
const FORBIDDEN_CONTROLS = /[\u0000-\u0008\u000B\u000C\u000E-\u001F]/g;
const XML_ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" };

const cellText = (value) =>
    String(value ?? "")
        .replace(FORBIDDEN_CONTROLS, "")
        .replace(/[&<>"]/g, (c) => XML_ESCAPES[c]);

const contentTypes =
    `<Types xmlns="${CONTENT_TYPES_NS}">` +
    `<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>` +
    `<Default Extension="xml" ContentType="application/xml"/>` +
    `<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>` +
    `<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>` +
    `</Types>`;

const relationships = (kind, target) =>
    `<Relationships xmlns="${PACKAGE_RELS_NS}">` +
    `<Relationship Id="rId1" Type="${DOCUMENT_RELS_NS}/${kind}" Target="${target}"/>` +
    `</Relationships>`;

const workbook =
    `<workbook xmlns="${SPREADSHEET_NS}" xmlns:r="${DOCUMENT_RELS_NS}">` +
    `<sheets><sheet name="${SHEET_TITLE}" sheetId="1" r:id="rId1"/></sheets>` +
    `</workbook>`;

function worksheet(rows) {
    const cols = COLUMNS.map(
        ({ width }, i) => `<col min="${i + 1}" max="${i + 1}" width="${width}" customWidth="1"/>`,
    ).join("");
    const data = rows
        .map((cells, index) => {
            const r = index + 1;
            const row = COLUMNS.map(
                ({ letter }, i) =>
                    `<c r="${letter}${r}" t="inlineStr"><is><t xml:space="preserve">${cellText(cells[i])}</t></is></c>`,
            ).join("");
            return `<row r="${r}">${row}</row>`;
        })
        .join("");
    return (
        `<worksheet xmlns="${SPREADSHEET_NS}">` +
        `<sheetViews><sheetView workbookViewId="0">` +
        `<pane ySplit="1" topLeftCell="A2" activePane="bottomLeft" state="frozen"/>` +
        `</sheetView></sheetViews>` +
        `<cols>${cols}</cols>` +
        `<sheetData>${data}</sheetData>` +
        `<autoFilter ref="A1:E${rows.length}"/>` +
        `</worksheet>`
    );
}

/** The bytes of an .xlsx file: a header row, then one row of five texts per entry. */
export function spreadsheet(rows) {
    const table = [COLUMNS.map((c) => c.header), ...rows];
    const parts = {
        "[Content_Types].xml": contentTypes,
        "_rels/.rels": relationships("officeDocument", "xl/workbook.xml"),
        "xl/workbook.xml": workbook,
        "xl/_rels/workbook.xml.rels": relationships("worksheet", "worksheets/sheet1.xml"),
        "xl/worksheets/sheet1.xml": worksheet(table),
    };
    const files = {};
    for (const [name, xml] of Object.entries(parts)) files[name] = strToU8(XML_DECLARATION + xml);
    return zipSync(files, { level: COMPRESSION_LEVEL, mtime: new Date() });
}
