// A throw-away file tree in a temp dir that stands in for /proc and /sys:
// readers that take a root are pointed at it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace orvane_engine::testing {

class FakeTree {
 public:
  FakeTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fake-tree-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
  }
  ~FakeTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FakeTree(const FakeTree&) = delete;
  FakeTree& operator=(const FakeTree&) = delete;

  // Writes `text` at `path` (absolute, as the system names it) under the root.
  void put(std::string_view path, std::string_view text) const {
    std::filesystem::path full = root_ + std::string(path);
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << text;
  }
  void remove(std::string_view path) const { std::filesystem::remove(root_ + std::string(path)); }

  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

}  // namespace orvane_engine::testing
