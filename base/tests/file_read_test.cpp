/*
 * Reads real files through base::read_file, read_file_under and open_regular, and checks the text
 * or the exact error that comes back. The fixture gives each of its tests a fresh temporary
 * directory, and write() fills it and returns the path to read. The cases cover the byte cap, OS
 * errors, refusal by file type and procfs, whose files tell no size beforehand.
 */
#include "base/src/file_read.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/src/os_error.hpp"
#include "base/src/regular_file.hpp"

namespace fs = std::filesystem;

namespace {

class ReadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so it needs a writable string, and dir_ can be set
    // only after the call.
    std::string tmpl = (fs::temp_directory_path() / "base_file_read_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // gtest runs this after a failed SetUp too; dir_ is then still empty and nothing is removed.
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before the path is returned.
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

  // The cap is inclusive: 20000 bytes pass a cap of 20000 and fail one of 19999. The error names
  // the cap, not the file's size.
  base::Result<std::string> exact = base::read_file(path, big.size());
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(exact.value(), big);

  base::Result<std::string> over = base::read_file(path, big.size() - 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "larger than 19999 bytes");

  // A cap of 0 is a real limit, not "no limit": an empty file passes and a single byte fails.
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

  // A directory gets the EISDIR text, not the "not a regular file" wording that FIFOs and devices
  // get.
  base::Result<std::string> dir = base::read_file(dir_.string());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), base::os_error_text(EISDIR));
}

// A FIFO with no writer would block the open for ever and a device never
// ends: both are refused for what they are, without a wait or a read.
TEST_F(ReadFile, OnlyRegularFilesAreRead) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  base::Result<std::string> f = base::read_file(fifo);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "not a regular file (FIFO)");
  for (const char* dev : {"/dev/zero", "/dev/urandom", "/dev/null"}) {
    // /dev/null would read as an empty text, so only a check of the type can produce this failure.
    base::Result<std::string> d = base::read_file(dev);
    ASSERT_FALSE(d.ok()) << dev;
    EXPECT_EQ(d.error(), "not a regular file (character device)") << dev;
  }
  // Through a symbolic link the target decides.
  const std::string link = (dir_ / "zero").string();
  ASSERT_EQ(::symlink("/dev/zero", link.c_str()), 0);
  EXPECT_EQ(base::read_file(link).error(), "not a regular file (character device)");
  // A FIFO opened for writing with no reader fails the open; it is still
  // named for what it is.
  base::Outcome<base::RegularFile, base::OpenRefusal> w = base::open_regular(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text(), "not a regular file (FIFO)");
  base::Outcome<base::RegularFile, base::OpenRefusal> r = base::open_regular(write("r", "abc").c_str(), O_RDONLY);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().size(), 3u);
  // The descriptor handed back must be in blocking mode. The caller owns it and closes it.
  EXPECT_EQ(::fcntl(r.value().fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(r.value().fd);
}

TEST_F(ReadFile, UnderARootJoinsTheTwoTexts) {
  write("meminfo", "MemTotal: 1 kB\n");
  // The second text brings its own leading slash. The file's 15 bytes fit a cap of 64 but not one
  // of 4, so the cap holds on this route too.
  base::Result<std::string> r = base::read_file_under(dir_.string(), "/meminfo", 64);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "MemTotal: 1 kB\n");
  EXPECT_FALSE(base::read_file_under(dir_.string(), "/meminfo", 4).ok());
}

TEST(ReadFileProc, FilesWithoutASizeAreReadToTheEnd) {
  // procfs reports a size of 0 for this file, so a reader that trusted the size would answer an
  // empty text. The first label, one further in and the final newline together show that the whole
  // was read.
  base::Result<std::string> status = base::read_file("/proc/self/status");
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status.value().rfind("Name:", 0), 0u);
  EXPECT_NE(status.value().find("\nVmPeak:"), std::string::npos);
  EXPECT_EQ(status.value().back(), '\n');
}

}  // namespace
