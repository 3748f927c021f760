// The label store on a real folder: opening, committing, failing without
// harm.
#include "files/files.hpp"
#include "labels/store.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sys/resource.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// root comes from TempFolder. The helpers open through openLabelStore and inspect the folder's
// files directly.
class LabelFolder : public TempFolder {
protected:
    // A failed open is recorded with its message, and nullptr is returned so the caller can ASSERT
    // on it.
    std::unique_ptr<LabelStore> open(const fs::path& folder) {
        auto store = openLabelStore(folder);
        EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().message);
        return store.ok() ? std::move(*store) : nullptr;
    }

    static std::string contents(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Writes the text exactly, replacing any existing contents.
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
};

Rows oneRow(std::string sw) { return Rows{{"192.168.1.9", Tag{.sw = std::move(sw), .port = "1"}}}; }

// Opening creates the missing folders owner-only (0700) and writes no file yet. The book starts
// with an empty version and empty rows.
TEST_F(LabelFolder, FirstStartCreatesAnOwnerOnlyFolderButNoFile) {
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

// Each commit, even with unchanged rows, sets a fresh 24-digit lowercase hex version and writes
// labelsFileText of the book. Reopening yields the same book.
TEST_F(LabelFolder, CommitWritesANewVersionAndReopens) {
    auto disk = open(root);
    ASSERT_TRUE(disk);
    std::string first;
    {
        // This handle ends with the block, before lock() is called again below.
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

// Only regular files named ".labels-" plus anything are removed on open; the folder and the
// look-alike names stay.
TEST_F(LabelFolder, OpeningRemovesLeftoversOfUnfinishedSaves) {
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

// A damaged file fails opening with damagedFileMessage and stays unchanged, with no copies left
// beside it.
TEST_F(LabelFolder, DamagedFileStopsStartUpAndStaysAsItWas) {
    const char* damaged[] = {R"({"version":"v","rows":null})", R"({"version":"v","rows":{"10.0.0.1":{"sw)"};
    for (const char* text : damaged) {
        write(root / "labels.json", text);
        auto disk = openLabelStore(root);
        ASSERT_FALSE(disk.ok()) << text;
        EXPECT_EQ(disk.error().message, damagedFileMessage);
        EXPECT_EQ(contents(root / "labels.json"), text);
        EXPECT_TRUE(strays(root).empty());
    }
}

// A folder at labels.json gives a system error naming the file. A path under a regular file fails
// to open.
TEST_F(LabelFolder, UnreadableFileGivesTheSystemsError) {
    fs::create_directories(root / "labels.json");
    auto disk = openLabelStore(root);
    ASSERT_FALSE(disk.ok());
    EXPECT_NE(disk.error().message, damagedFileMessage);
    EXPECT_NE(disk.error().message.find("labels.json"), std::string::npos) << disk.error().message;

    write(root / "plain", "x");
    auto inFile = openLabelStore(root / "plain" / "data");
    ASSERT_FALSE(inFile.ok());
}

// A save that fails at writing (the file size limit stands in for a full
// disk) or at the rename leaves the file, the book and the folder as they were.
TEST_F(LabelFolder, FailedCommitChangesNothing) {
    auto disk = open(root);
    ASSERT_TRUE(disk);
    ASSERT_TRUE(disk->lock().commit(oneRow("old")));
    const std::string before = contents(disk->path());
    // This row's file exceeds the 1024-byte limit set below.
    const Rows big = oneRow(std::string(4000, 'x'));

    {
        // With SIGXFSZ ignored, the write fails with an error instead of ending the process.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit small = saved;
        small.rlim_cur = 1024;
        ::setrlimit(RLIMIT_FSIZE, &small);
        // The soft limit applies only to this commit and is restored right after.
        Status result = disk->lock().commit(big);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_FALSE(result.ok());
    }
    // The failure leaves the file, the book and the folder exactly as before.
    EXPECT_EQ(contents(disk->path()), before);
    EXPECT_EQ(labelsFileText(disk->lock().book()), before);
    EXPECT_TRUE(strays(root).empty());

    // labels.json replaced by a folder with something in it: the rename fails.
    fs::rename(disk->path(), root / "kept");
    fs::create_directories(disk->path() / "inside");
    // Renaming onto the non-empty folder fails. Only "kept" is left beside it, and the book keeps
    // its earlier contents.
    EXPECT_FALSE(disk->lock().commit(big).ok());
    EXPECT_EQ(labelsFileText(disk->lock().book()), before);
    EXPECT_EQ(strays(root), std::vector<std::string>{"kept"});
}

}  // namespace
