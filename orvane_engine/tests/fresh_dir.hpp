// A directory no other process has used, for one test's files. A name made
// of the process id alone can be a directory a killed test of an earlier run
// left behind under a reused id, and its files would then be read as the
// test's own.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace test_dirs {

inline std::filesystem::path fresh_temp_dir(const std::string& tag) {
  std::string pattern = (std::filesystem::temp_directory_path() / (tag + ".XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern + " failed");
  return pattern;
}

}  // namespace test_dirs
