// The label store on a real folder: opening, committing, failing without
// harm, and the two route handlers.
#include "labels/disk.hpp"
#include "labels/files.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sys/resource.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh folder from mkdtemp under the system temp directory. TearDown removes it
// with everything inside.
class LabelStore : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "labels-test-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, so pattern names the created folder only after it
        // succeeds.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }

    // A failed open is recorded with its message but does not stop the test. nullptr is returned
    // so callers can ASSERT on the pointer.
    std::unique_ptr<Disk> open(const fs::path& folder) {
        auto disk = openDisk(folder);
        EXPECT_TRUE(disk.ok()) << (disk.ok() ? "" : disk.error().message);
        return disk.ok() ? std::move(*disk) : nullptr;
    }

    static std::string contents(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Writes the text exactly, truncating any existing file. The temporary stream closes at the
    // end of the statement.
    static void write(const fs::path& file, std::string_view text) {
        std::ofstream(file, std::ios::binary) << text;
    }
    // Names in the folder other than labels.json: leftovers of a save.
    static std::vector<std::string> strays(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename() != "labels.json") names.push_back(entry.path().filename().string());
        return names;
    }

    fs::path root;
};

Rows oneRow(std::string sw) { return Rows{{"192.168.1.9", Tag{.sw = std::move(sw), .port = "1"}}}; }

// openDisk creates the missing parent folders with mode 0700, but writes no file until a commit.
// The first book has an empty version and empty rows. bookJson, unlike labelsFileText, adds no
// trailing newline.
TEST_F(LabelStore, FirstStartCreatesAnOwnerOnlyFolderButNoFile) {
    fs::path folder = root / "a" / "b";
    auto disk = open(folder);
    ASSERT_TRUE(disk);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(disk->path(), folder / "labels.json");
    EXPECT_FALSE(fs::exists(disk->path()));
    EXPECT_EQ(bookJson(disk->lock().book()), R"({"version":"","rows":{}})");
}

// Each commit sets a new 24-character lowercase hex version, even when the rows are unchanged. It
// writes exactly labelsFileText of the book and leaves no temporary names behind. Reopening then
// reads back the same book.
TEST_F(LabelStore, CommitWritesANewVersionAndReopens) {
    auto disk = open(root);
    ASSERT_TRUE(disk);
    std::string first;
    {
        // The handle lives only in this block, so it is gone before disk->lock() is called again
        // below.
        auto store = disk->lock();
        ASSERT_TRUE(store.commit(oneRow("A")));
        first = store.book().version;
        EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{24}"))) << first;
        ASSERT_TRUE(store.commit(oneRow("A")));
        EXPECT_NE(store.book().version, first);
        EXPECT_EQ(contents(disk->path()), labelsFileText(store.book()));
    }
    EXPECT_TRUE(strays(root).empty());
    auto again = open(root);
    ASSERT_TRUE(again);
    EXPECT_EQ(bookJson(again->lock().book()), bookJson(disk->lock().book()));
}

// Opening deletes regular files whose names begin with ".labels-", including ".labels-" itself. A
// folder with that prefix and names that are only similar are left alone.
TEST_F(LabelStore, OpeningRemovesLeftoversOfUnfinishedSaves) {
    write(root / ".labels-0123456789abcdef", R"({"version":"half)");
    write(root / ".labels-", "");
    write(root / "labels.json.bak", "kept");
    write(root / ".labelsx", "kept");
    fs::create_directory(root / ".labels-folder");
    ASSERT_TRUE(open(root));
    auto left = strays(root);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".labels-folder", ".labelsx", "labels.json.bak"}));
}

// Rows being null or the text being cut off both stop opening with damagedFileMessage. The file is
// left byte for byte, and no copies appear next to it.
TEST_F(LabelStore, DamagedFileStopsStartUpAndStaysAsItWas) {
    const char* damaged[] = {R"({"version":"v","rows":null})", R"({"version":"v","rows":{"10.0.0.1":{"sw)"};
    for (const char* text : damaged) {
        write(root / "labels.json", text);
        auto disk = openDisk(root);
        ASSERT_FALSE(disk.ok()) << text;
        EXPECT_EQ(disk.error().message, damagedFileMessage);
        EXPECT_EQ(contents(root / "labels.json"), text);
        EXPECT_TRUE(strays(root).empty());
    }
}

// A folder at labels.json makes reading fail with a system error that names the file, not
// damagedFileMessage. A folder path under a regular file cannot be created.
TEST_F(LabelStore, UnreadableFileGivesTheSystemsError) {
    fs::create_directories(root / "labels.json");
    auto disk = openDisk(root);
    ASSERT_FALSE(disk.ok());
    EXPECT_NE(disk.error().message, damagedFileMessage);
    EXPECT_NE(disk.error().message.find("labels.json"), std::string::npos) << disk.error().message;

    write(root / "plain", "x");
    auto inFile = openDisk(root / "plain" / "data");
    ASSERT_FALSE(inFile.ok());
}

// A save that fails at writing (the file size limit stands in for a full
// disk) or at the rename leaves the file, the book and the folder as they were.
TEST_F(LabelStore, FailedCommitChangesNothing) {
    auto disk = open(root);
    ASSERT_TRUE(disk);
    ASSERT_TRUE(disk->lock().commit(oneRow("old")));
    const std::string before = contents(disk->path());
    // The 4000-character switch makes the file larger than the 1024-byte limit set below.
    const Rows big = oneRow(std::string(4000, 'x'));

    {
        // Ignoring SIGXFSZ makes the over-limit write return an error instead of ending the
        // process.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        // Only the soft limit is lowered, and it is restored right after the commit so later
        // writes in the test are not cut short.
        rlimit small = saved;
        small.rlim_cur = 1024;
        ::setrlimit(RLIMIT_FSIZE, &small);
        Status result = disk->lock().commit(big);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_FALSE(result.ok());
    }
    // The file, the book in memory and the folder all match their state before the failed commit,
    // so no partial temporary file remains.
    EXPECT_EQ(contents(disk->path()), before);
    EXPECT_EQ(labelsFileText(disk->lock().book()), before);
    EXPECT_TRUE(strays(root).empty());

    // labels.json replaced by a folder with something in it: the rename fails.
    fs::rename(disk->path(), root / "kept");
    fs::create_directories(disk->path() / "inside");
    // A rename cannot replace a non-empty folder. The commit reports the failure, and only "kept"
    // remains as a stray.
    EXPECT_FALSE(disk->lock().commit(big).ok());
    EXPECT_EQ(labelsFileText(disk->lock().book()), before);
    EXPECT_EQ(strays(root), std::vector<std::string>{"kept"});
}

Request post(std::string body) {
    return Request{.method = "POST", .target = "/api/labels", .headers = {}, .body = std::move(body)};
}

// Builds the expected error answer; the message is inserted as is and followed by a newline.
std::string errorOf(std::string_view message) { return "{\"error\":\"" + std::string(message) + "\"}\n"; }

// The cases run in order against one store. Trailing text or an unknown member gives 400 with
// unreadableBodyMessage. Missing or null rows give rowsMissingMessage, and a public address gives
// badRowMessage. A version other than the stored one gives 409. The matching "" saves and returns
// the stored file with 200, after which "" is stale.
TEST_F(LabelStore, HandlersAnswerWithStatusesAndMessages) {
    auto disk = open(root);
    ASSERT_TRUE(disk);
    // Written as the service writes it, so the stored book reads back byte for byte.
    const std::string row =
        R"({"192.168.1.9":{"sw":"S1","port":"01","note":"\u003c门\u003e","rev":"","dirty":true,"at":7}})";
    struct Case {
        std::string body;
        int status;
        std::string answer;  // empty: the stored book
    };
    const Case cases[] = {
        {"{\"version\":\"\",\"rows\":{}} x", 400, errorOf(unreadableBodyMessage)},
        {R"({"version":"","rows":{"192.168.1.9":{"sw":"S","port":"1","colour":"red"}}})", 400,
         errorOf(unreadableBodyMessage)},
        {R"({"version":""})", 400, errorOf(rowsMissingMessage)},
        {R"({"version":"","rows":null})", 400, errorOf(rowsMissingMessage)},
        {R"({"version":"","rows":{"8.8.8.8":{"sw":"S","port":"1"}}})", 400, errorOf(badRowMessage)},
        {R"({"version":"0123","rows":{}})", 409, errorOf(staleVersionMessage)},
        {"{\"version\":\"\",\"rows\":" + row + "}", 200, ""},
        {"{\"version\":\"\",\"rows\":{}}", 409, errorOf(staleVersionMessage)},
    };
    for (const Case& c : cases) {
        Response res;
        saveLabels(*disk, post(c.body), res);
        EXPECT_EQ(res.status, c.status) << c.body;
        // Every answer, error or not, carries this header; it is dereferenced directly, so it must
        // be present.
        EXPECT_EQ(*res.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(res.body, c.answer.empty() ? labelsFileText(disk->lock().book()) : c.answer) << c.body;
    }
    std::string version = disk->lock().book().version;
    EXPECT_EQ(disk->lock().book().rows->at("192.168.1.9").note, "<门>");

    Response read;
    serveLabels(*disk, Request{.method = "GET", .target = "/api/labels"}, read);
    EXPECT_EQ(read.status, 200);
    // GET answers with the stored file text, trailing newline included.
    EXPECT_EQ(read.body, "{\"version\":\"" + version + "\",\"rows\":" + row + "}\n");

    // The same rows again still make a new version; an empty book empties it.
    Response same, emptied;
    // Saving the same rows with the current version still produces a new version.
    saveLabels(*disk, post("{\"version\":\"" + version + "\",\"rows\":" + row + "}"), same);
    ASSERT_EQ(same.status, 200);
    std::string next = disk->lock().book().version;
    EXPECT_NE(next, version);
    // An empty rows object clears the book.
    saveLabels(*disk, post("{\"version\":\"" + next + "\",\"rows\":{}}"), emptied);
    EXPECT_EQ(emptied.status, 200);
    EXPECT_TRUE(disk->lock().book().rows->empty());
}

// The rename fails because a folder holding something sits at labels.json. The answer is 500 with
// notSavedMessage, and the version stays "", so the book in memory was not updated.
TEST_F(LabelStore, FailedSaveAnswers500AndKeepsTheVersion) {
    auto disk = open(root);
    ASSERT_TRUE(disk);
    fs::create_directories(disk->path() / "inside");  // the rename cannot replace it
    Response res;
    saveLabels(*disk, post(R"({"version":"","rows":{}})"), res);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, errorOf(notSavedMessage));
    EXPECT_EQ(disk->lock().book().version, "");
}

}  // namespace
