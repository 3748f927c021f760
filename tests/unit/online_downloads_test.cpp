// Packages by name, with byte ranges for a connection that resumes; the
// Windows package read back exactly before the settings file goes in.
#include "online/downloads.hpp"
#include "online/package.hpp"

#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <boost/crc.hpp>

#include <cstdint>
#include <fstream>
#include <functional>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Worked with a size of 100: "bytes=90-200" is clamped to 90..99. "bytes=-10" is the last ten
// bytes, 90..99, and "-500" is clamped to 0..99. A start at or past 100, or a zero-length suffix,
// is unsatisfiable. Reversed, multiple, foreign-unit, non-numeric or overflowing ranges fall back
// to the whole file.
TEST(ByteRanges, OneRangeIsServedAndNonsenseGetsTheWhole) {
    struct Case {
        std::string header;
        RangeAnswer answer;
        std::uintmax_t first, last;
    } cases[] = {
        {"bytes=0-9", RangeAnswer::part, 0, 9},
        {"bytes=5-", RangeAnswer::part, 5, 99},
        {"bytes=90-200", RangeAnswer::part, 90, 99},
        {"bytes=-10", RangeAnswer::part, 90, 99},
        {"bytes=-500", RangeAnswer::part, 0, 99},
        {"bytes=100-", RangeAnswer::unsatisfiable, 0, 0},
        {"bytes=-0", RangeAnswer::unsatisfiable, 0, 0},
        {"bytes=9-5", RangeAnswer::whole, 0, 0},
        {"bytes=0-1,5-6", RangeAnswer::whole, 0, 0},
        {"items=0-1", RangeAnswer::whole, 0, 0},
        {"bytes=x-1", RangeAnswer::whole, 0, 0},
        {"bytes=18446744073709551616-", RangeAnswer::whole, 0, 0},
    };
    for (const auto& c : cases) {
        // `r` is only checked for partial answers.
        ByteRange r;
        EXPECT_EQ(parseRange(c.header, 100, r), c.answer) << c.header;
        if (c.answer == RangeAnswer::part) {
            EXPECT_EQ(r.first, c.first) << c.header;
            EXPECT_EQ(r.last, c.last) << c.header;
        }
    }
}

// The folder holds the Mac package. The built zip plays the Windows package, and `secret.txt` sits
// outside the folder.
class DownloadsFolder : public TempFolder {
protected:
    void SetUp() override {
        TempFolder::SetUp();
        if (HasFatalFailure()) return;
        fs::create_directories(root / "folder");
        std::ofstream(root / "folder" / "Quorvel-Mac.zip", std::ios::binary) << "mac package bytes";
        std::ofstream(root / "built.zip", std::ios::binary) << "windows package";
        std::ofstream(root / "secret.txt", std::ios::binary) << "not for download";
    }

    // The name is passed to `serve` as given, without decoding, and the request target carries the
    // same text.
    Response get(const Downloads& d, std::string_view name, std::vector<std::pair<std::string, std::string>> h = {}) {
        Request req{.method = "GET", .target = "/downloads/" + std::string(name), .headers = std::move(h)};
        Response res;
        d.serve(name, req, res);
        return res;
    }
};

// The Windows name is served from the build path, not the folder. Traversal, hidden, empty,
// nested, unknown and percent-encoded names are all 404.
TEST_F(DownloadsFolder, PackagesComeFromTheFolderOrTheBuild) {
    Downloads d(root / "folder", root / "built.zip");
    Response mac = get(d, "Quorvel-Mac.zip");
    EXPECT_EQ(mac.status, 200);
    EXPECT_EQ(mac.content(), "mac package bytes");
    EXPECT_EQ(*mac.header("Content-Type"), "application/zip");
    EXPECT_EQ(*mac.header("Content-Disposition"), "attachment; filename=\"Quorvel-Mac.zip\"");
    EXPECT_EQ(*mac.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(get(d, "Quorvel-Windows.zip").content(), "windows package");

    for (std::string name : {"../secret.txt", "..", ".hidden", "", "a/b.zip", "Quorvel-Linux.zip", "%2e%2e"})
        EXPECT_EQ(get(d, name).status, 404) << name;
    // A link in the folder is followed only to a file of the folder.
    fs::create_symlink(root / "secret.txt", root / "folder" / "outside.txt");
    // One link leaves the folder and one points inside it; only the inside one is served.
    fs::create_symlink(root / "folder" / "Quorvel-Mac.zip", root / "folder" / "Quorvel-Mac-latest.zip");
    EXPECT_EQ(get(d, "outside.txt").status, 404);
    EXPECT_EQ(get(d, "Quorvel-Mac-latest.zip").content(), "mac package bytes");

    // With no folder and a missing build, both package names are 404.
    Downloads none({}, root / "missing.zip");
    EXPECT_EQ(get(none, "Quorvel-Windows.zip").status, 404);
    EXPECT_EQ(get(none, "Quorvel-Mac.zip").status, 404);
}

TEST_F(DownloadsFolder, ARangeResumesAndAStaleOneGetsTheWhole) {
    Downloads d(root / "folder", {});
    Response part = get(d, "Quorvel-Mac.zip", {{"Range", "bytes=4-"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.content(), "package bytes");
    EXPECT_EQ(*part.header("Content-Range"), "bytes 4-16/17");
    // The part goes out from the package held for every answer, not from a
    // copy of its own.
    ASSERT_TRUE(part.shared);
    // The part and a whole answer point to one buffer.
    EXPECT_EQ(part.shared, get(d, "Quorvel-Mac.zip").shared);
    const std::string tag = *part.header("ETag");

    EXPECT_EQ(get(d, "Quorvel-Mac.zip", {{"Range", "bytes=4-"}, {"If-Range", tag}}).status, 206);
    EXPECT_EQ(get(d, "Quorvel-Mac.zip", {{"Range", "bytes=4-"}, {"If-Range", "\"old\""}}).status, 200);
    Response beyond = get(d, "Quorvel-Mac.zip", {{"Range", "bytes=17-"}});
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(*beyond.header("Content-Range"), "bytes */17");

    // A new package under the same name is served, not the one held before.
    std::ofstream(root / "folder" / "Quorvel-Mac.zip", std::ios::binary) << "a newer mac package";
    EXPECT_EQ(get(d, "Quorvel-Mac.zip").content(), "a newer mac package");
}

// Six threads fetch a 4 MiB file at once. The jthreads join at the end of the block, before the
// checks, and all answers must share one buffer.
TEST_F(DownloadsFolder, ParallelFirstDownloadsShareOneRead) {
    std::ofstream(root / "folder" / "big.zip", std::ios::binary) << std::string(4 << 20, 'b');
    Downloads d(root / "folder", {});
    std::vector<Response> answers(6);
    {
        std::vector<std::jthread> downloads;
        for (Response& answer : answers) downloads.emplace_back([&] { answer = get(d, "big.zip"); });
    }
    for (const Response& answer : answers) {
        ASSERT_TRUE(answer.shared);
        EXPECT_EQ(answer.shared, answers[0].shared);  // one copy in memory, not six
        EXPECT_EQ(answer.content().size(), std::size_t(4 << 20));
    }
}

// ------------------------------------------------------------ packages by hand

void put16(std::string& out, std::uint32_t v) {
    // Little-endian: low byte first.
    out += char(v & 0xFF);
    out += char((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
    // Low half first, so four bytes come out little-endian.
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
// Overwrites four bytes at `at` in place; used to spoil one field.
void set32(std::string& out, std::size_t at, std::uint32_t v) {
    std::string b;
    put32(b, v);
    out.replace(at, 4, b);
}
std::uint32_t get32(std::string_view in, std::size_t at) {
    // The cast to unsigned char keeps high bytes from sign-extending.
    auto b = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(in[at + i])); };
    return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}
std::uint16_t get16(std::string_view in, std::size_t at) {
    return std::uint16_t(static_cast<unsigned char>(in[at]) | static_cast<unsigned char>(in[at + 1]) << 8);
}

// `localName`, `localFlags` and `wrongLocalCrc` change only the local header. The central record
// always gets the real name, flags 0 and the true CRC.
struct ZipEntry {
    std::string name;
    std::string data;
    std::string localName = {};  // empty: the same as name
    std::uint16_t localFlags = 0;
    bool wrongLocalCrc = false;
};

// A stored zip as a packer writes it, with the central records' places
// for a case to spoil.
struct HandZip {
    std::string bytes;
    std::vector<std::size_t> records;
};

// Writes local headers with their data, then the central directory, then the end record. Entries
// are stored, so no data is compressed.
HandZip handZip(const std::vector<ZipEntry>& entries) {
    HandZip zip;
    std::vector<std::uint32_t> offsets;
    // Fields shared by local headers and central records, after the signature (and, in a central
    // record, after the version written by).
    auto fields = [](std::string& out, const ZipEntry& e, std::uint16_t flags, std::uint32_t crc,
                     std::size_t nameLength) {
        put16(out, 10);
        put16(out, flags);
        put16(out, 0);  // stored
        put16(out, 0x4000);
        put16(out, 0x5981);
        put32(out, crc);
        // Compressed and uncompressed sizes are equal because entries are stored.
        put32(out, std::uint32_t(e.data.size()));
        put32(out, std::uint32_t(e.data.size()));
        put16(out, std::uint32_t(nameLength));
        put16(out, 0);
    };
    auto crcOf = [](const std::string& data) {
        boost::crc_32_type crc;
        crc.process_bytes(data.data(), data.size());
        return crc.checksum();
    };
    for (const ZipEntry& e : entries) {
        offsets.push_back(std::uint32_t(zip.bytes.size()));
        const std::string& local = e.localName.empty() ? e.name : e.localName;
        put32(zip.bytes, 0x04034b50);
        // XOR with 1 flips the CRC's lowest bit, so only the local header disagrees.
        fields(zip.bytes, e, e.localFlags, crcOf(e.data) ^ (e.wrongLocalCrc ? 1u : 0u), local.size());
        zip.bytes += local + e.data;
    }
    // Where the central directory begins; the end record points here.
    const std::size_t directory = zip.bytes.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        zip.records.push_back(zip.bytes.size());
        put32(zip.bytes, 0x02014b50);
        // In each central record the local header offset sits at 4 + 2 + 26 + 6 + 4 = 42. The
        // compressed size is at 20, the uncompressed size at 24, and the name at 46.
        put16(zip.bytes, 20);
        fields(zip.bytes, entries[i], 0, crcOf(entries[i].data), entries[i].name.size());
        put16(zip.bytes, 0);
        put16(zip.bytes, 0);
        put16(zip.bytes, 0);
        put32(zip.bytes, 0);
        put32(zip.bytes, offsets[i]);
        zip.bytes += entries[i].name;
    }
    // The end record. The size written is the bytes since `directory` minus the 12 already written
    // in this record: signature, disk fields and the two counts.
    put32(zip.bytes, 0x06054b50);
    put32(zip.bytes, 0);
    put16(zip.bytes, std::uint32_t(entries.size()));
    put16(zip.bytes, std::uint32_t(entries.size()));
    put32(zip.bytes, std::uint32_t(zip.bytes.size() - directory - 12));
    put32(zip.bytes, std::uint32_t(directory));
    put16(zip.bytes, 0);
    return zip;
}

// The central directory's names, and each entry's data read through its local header.
std::vector<std::pair<std::string, std::string>> unpacked(std::string_view zip) {
    // The end record is found by its last signature; it holds the entry count at +10 and the
    // directory offset at +16. Data starts after the 30-byte local header, its name and its extra
    // field, and its length is the central compressed size.
    std::size_t end = zip.rfind("PK\x05\x06");
    std::size_t at = get32(zip, end + 16);
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < get16(zip, end + 10); ++i) {
        std::string name(zip.substr(at + 46, get16(zip, at + 28)));
        std::size_t local = get32(zip, at + 42);
        std::size_t data = local + 30 + get16(zip, local + 26) + get16(zip, local + 28);
        out.emplace_back(name, std::string(zip.substr(data, get32(zip, at + 20))));
        at += 46 + get16(zip, at + 28) + get16(zip, at + 30) + get16(zip, at + 32);
    }
    return out;
}

// The program name as the rewriter looks for it.
const std::string program = std::string(windowsProgramName);
constexpr std::string_view settingsText = "ledger-origin = https://crew.example\r\n";

// Refused cases: "vantoor.ini " and "Vantoor.ini." both extract to one file, and two programs also
// meet in one file. Other refusals are a file where a folder goes, leaving the folder, a drive,
// and local headers that disagree. Old settings are dropped and new ones are written after the
// program, with '/'.
TEST(PackageRewriter, NamesAreComparedAsWindowsExtractsThem) {
    struct Case {
        std::string what;
        std::vector<ZipEntry> entries;
        std::vector<std::string> names;  // the result's names, in order; empty: refused
    } cases[] = {
        {"as built", {{program, "MZ exe"}}, {program, "vantoor.ini"}},
        {"old settings replaced, case aside", {{"VANTOOR.INI", "old"}, {program, "MZ"}}, {program, "vantoor.ini"}},
        {"backslash folder", {{"Vantoor\\" + program, "MZ"}, {"Vantoor\\vantoor.ini", "old"}},
         {"Vantoor\\" + program, "Vantoor/vantoor.ini"}},
        {"dot folder", {{"Vantoor/" + program, "MZ"}, {"Vantoor/./vantoor.ini", "old"}},
         {"Vantoor/" + program, "Vantoor/vantoor.ini"}},
        {"trailing space and dot", {{program, "MZ"}, {"vantoor.ini ", "old"}, {"Vantoor.ini.", "old"}}, {}},
        {"trailing space", {{program, "MZ"}, {"vantoor.ini . ", "old"}}, {program, "vantoor.ini"}},
        {"two programs that land on one file", {{program, "MZ"}, {".\\" + program, "MZ2"}}, {}},
        {"a file where a folder goes", {{"Vantoor", "x"}, {"Vantoor/" + program, "MZ"}}, {}},
        {"a folder entry and its files", {{"Vantoor/", ""}, {"Vantoor/" + program, "MZ"}},
         {"Vantoor/", "Vantoor/" + program, "Vantoor/vantoor.ini"}},
        {"leaves the folder", {{program, "MZ"}, {"../evil.exe", "x"}}, {}},
        {"a drive", {{program, "MZ"}, {"C:\\evil.exe", "x"}}, {}},
        {"local name differs", {{program, "MZ", "..\\..\\Vantoor.exe"}}, {}},
        {"local flags differ", {{program, "MZ", "", 0x0800}}, {}},
        {"local CRC differs", {{program, "MZ", "", 0, true}}, {}},
        {"no program", {{"readme.txt", "x"}}, {}},
    };
    for (const Case& c : cases) {
        // Arguments: the package bytes, the program to find, the settings name to write, and its
        // text.
        auto out = zipWithFile(handZip(c.entries).bytes, program, "vantoor.ini", settingsText);
        if (c.names.empty()) {
            EXPECT_FALSE(out) << c.what;
            if (!out) {
                // Every refusal carries the package message, so the download path can log it.
                EXPECT_NE(out.error().message.find("Windows 包读不懂"), std::string::npos) << c.what;
            }
            continue;
        }
        ASSERT_TRUE(out) << c.what << ": " << out.error().message;
        std::vector<std::string> names;
        for (const auto& [name, data] : unpacked(*out)) {
            names.push_back(name);
            // Any surviving settings entry must hold the new text, not the old.
            if (name.ends_with("vantoor.ini")) {
                EXPECT_EQ(data, settingsText) << c.what;
            }
        }
        EXPECT_EQ(names, c.names) << c.what;
    }
}

// The unspoiled package is accepted first, so each refusal below comes from its single spoiled
// field. Record +42 is the local offset, +20 and +24 the sizes, and end +12 the directory size.
TEST(PackageRewriter, EveryRecordIsCheckedAgainstTheFile) {
    using Spoil = std::function<void(HandZip&)>;
    const std::vector<ZipEntry> entries = {{"readme.txt", "read me"}, {program, "MZ program bytes"}};
    struct Case {
        std::string what;
        Spoil spoil;
    } cases[] = {
        {"offset far past the file", [](HandZip& z) { set32(z.bytes, z.records[0] + 42, 0x04000000); }},
        {"two offsets past the file",
         [](HandZip& z) {
             set32(z.bytes, z.records[0] + 42, 0x04000000);
             set32(z.bytes, z.records[1] + 42, 0xFFFF0000);
         }},
        {"offset inside the directory",
         [](HandZip& z) { set32(z.bytes, z.records[0] + 42, std::uint32_t(z.records[0])); }},
        {"two records, one header", [](HandZip& z) { set32(z.bytes, z.records[1] + 42, 0); }},
        {"offset into the middle of an entry", [](HandZip& z) { set32(z.bytes, z.records[1] + 42, 5); }},
        {"sizes past the next entry", [](HandZip& z) { set32(z.bytes, z.records[0] + 20, 4000); }},
        {"sizes differ from the header", [](HandZip& z) { set32(z.bytes, z.records[1] + 24, 3); }},
        {"directory size too large", [](HandZip& z) {
             std::size_t end = z.bytes.rfind("PK\x05\x06");
             // Adds 46, one bare record's length, to the directory size.
             set32(z.bytes, end + 12, get32(z.bytes, end + 12) + 46);
         }},
    };
    ASSERT_TRUE(zipWithFile(handZip(entries).bytes, program, "vantoor.ini", settingsText));
    for (const Case& c : cases) {
        HandZip zip = handZip(entries);
        c.spoil(zip);
        auto out = zipWithFile(zip.bytes, program, "vantoor.ini", settingsText);
        EXPECT_FALSE(out) << c.what;
    }
}

// A file that cannot be rewritten is 404 on every request, but its failure is logged once: `find`
// equals `rfind` only when the text occurs at most once.
TEST_F(DownloadsFolder, APackageThatCannotBePointedIsRefusedFromMemory) {
    const fs::path package = root / "folder" / "Quorvel-Windows.zip";
    std::ofstream(package, std::ios::binary) << "PK\x03\x04 not really a zip";
    Downloads d(root / "folder", {}, "https://crew.example");
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get(d, "Quorvel-Windows.zip").status, 404);
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(logged.find("Windows 包读不懂"), logged.rfind("Windows 包读不懂")) << logged;  // one line, not three
    EXPECT_NE(logged.find("Windows 包读不懂"), std::string::npos) << logged;

    // A new file under the name is read again, and served once it is a package.
    std::ofstream(package, std::ios::binary) << handZip({{program, "MZ"}}).bytes;
    Response pointed = get(d, "Quorvel-Windows.zip");
    ASSERT_EQ(pointed.status, 200);
    EXPECT_EQ(unpacked(pointed.content()).size(), 2u);
}

// Weak pointers watch the cached buffers; the answers are temporaries, so the test holds no strong
// reference.
TEST_F(DownloadsFolder, AFileDeletedOrChangedLeavesTheCache) {
    std::ofstream(root / "folder" / "old.zip", std::ios::binary) << std::string(1 << 20, 'o');
    std::ofstream(root / "folder" / "kept.zip", std::ios::binary) << "kept";
    Downloads d(root / "folder", {});
    std::weak_ptr<const std::string> deleted = get(d, "old.zip").shared;
    std::weak_ptr<const std::string> changed = get(d, "kept.zip").shared;
    ASSERT_FALSE(deleted.expired());  // held for the next download
    fs::remove(root / "folder" / "old.zip");
    std::ofstream(root / "folder" / "kept.zip", std::ios::binary) << "kept, but longer";
    // An unrelated request is enough to drop cached buffers for files that were deleted or
    // changed.
    EXPECT_EQ(get(d, "Quorvel-Mac.zip").status, 200);  // any request looks
    EXPECT_TRUE(deleted.expired());
    EXPECT_TRUE(changed.expired());
    // The deleted file is no longer served from memory.
    EXPECT_EQ(get(d, "old.zip").status, 404);
}

}  // namespace
