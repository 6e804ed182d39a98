#include "base/src/file_read.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/src/os_error.hpp"

namespace fs = std::filesystem;

namespace {

class ReadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "base_file_read_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  fs::path dir_;
};

TEST_F(ReadFile, WholeTextUpToTheCap) {
  const std::string big(20000, 'x');  // more than one read's buffer
  const std::string path = write("big", big);
  base::Result<std::string> all = base::read_file(path);
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(all.value(), big);

  base::Result<std::string> exact = base::read_file(path, big.size());
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(exact.value(), big);

  base::Result<std::string> over = base::read_file(path, big.size() - 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "larger than 19999 bytes");

  const std::string empty = write("empty", "");
  base::Result<std::string> none = base::read_file(empty, 0);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(none.value(), "");
  EXPECT_FALSE(base::read_file(write("one", "1"), 0).ok());
}

TEST_F(ReadFile, FailuresAnswerTheOsErrorText) {
  base::Result<std::string> missing = base::read_file((dir_ / "missing").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), base::os_error_text(ENOENT));

  base::Result<std::string> dir = base::read_file(dir_.string());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), base::os_error_text(EISDIR));
}

TEST_F(ReadFile, UnderARootJoinsTheTwoTexts) {
  write("meminfo", "MemTotal: 1 kB\n");
  base::Result<std::string> r = base::read_file_under(dir_.string(), "/meminfo", 64);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "MemTotal: 1 kB\n");
  EXPECT_FALSE(base::read_file_under(dir_.string(), "/meminfo", 4).ok());
}

TEST(ReadFileProc, FilesWithoutASizeAreReadToTheEnd) {
  base::Result<std::string> status = base::read_file("/proc/self/status");
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status.value().rfind("Name:", 0), 0u);
  EXPECT_NE(status.value().find("\nVmPeak:"), std::string::npos);
  EXPECT_EQ(status.value().back(), '\n');
}

}  // namespace
