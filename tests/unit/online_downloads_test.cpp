// Packages by name, with byte ranges for a connection that resumes.
#include "online/downloads.hpp"

#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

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
        ByteRange r;
        EXPECT_EQ(parseRange(c.header, 100, r), c.answer) << c.header;
        if (c.answer == RangeAnswer::part) {
            EXPECT_EQ(r.first, c.first) << c.header;
            EXPECT_EQ(r.last, c.last) << c.header;
        }
    }
}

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

    Response get(const Downloads& d, std::string_view name, std::vector<std::pair<std::string, std::string>> h = {}) {
        Request req{.method = "GET", .target = "/downloads/" + std::string(name), .headers = std::move(h)};
        Response res;
        d.serve(name, req, res);
        return res;
    }
};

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
    fs::create_symlink(root / "folder" / "Quorvel-Mac.zip", root / "folder" / "Quorvel-Mac-latest.zip");
    EXPECT_EQ(get(d, "outside.txt").status, 404);
    EXPECT_EQ(get(d, "Quorvel-Mac-latest.zip").content(), "mac package bytes");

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

}  // namespace
