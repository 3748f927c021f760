// A fresh folder of one test's own under the system's temporary folder,
// removed with everything in it when the test ends. Used as a GoogleTest
// fixture (`TEST_F(TempFolder, …)` or a fixture derived from it).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class TempFolder : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantoor-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override {
        std::error_code ignored;  // a test may have left a file it can not remove; the rest still goes
        if (!root.empty()) std::filesystem::remove_all(root, ignored);
    }

    std::filesystem::path root;
};
