/*
 * Finds out how often the filesystem under a path commits its journal, and reads a journal figure
 * for an open file. judge_commit_interval loads the mount table and hands it to
 * judge_commit_interval_in, which works on text alone, picks the mount that covers the path and
 * answers either seconds or the reason for refusing. journal_commit_probe goes from a descriptor
 * to its block device and on to the jbd2 entry of that device. All system paths pass through
 * under_root, so a test can supply its own tree.
 */
#include "orvane_engine/src/upkeep/runway_judge.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/src/count_parse.hpp"

namespace orvane_engine::upkeep {

namespace {

// A plain string without a lock: set it before other threads judge or probe.
std::string g_root;

std::string under_root(const std::string& path) { return g_root.empty() ? path : g_root + path; }

// Adjacent spaces yield empty fields, which keeps field positions fixed. The views point into `s`
// and must not outlive it.
std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    const size_t at = s.find(' ', from);
    out.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

std::string_view trim_slashes(std::string_view m) {
  while (!m.empty() && m.back() == '/') m.remove_suffix(1);
  return m;
}

// The value of the first "commit=N" among comma-separated options.
std::optional<uint64_t> commit_option(std::string_view opts) {
  size_t from = 0;
  while (from <= opts.size()) {
    size_t at = opts.find(',', from);
    if (at == std::string_view::npos) at = opts.size();
    const std::string_view o = opts.substr(from, at - from);
    if (o.starts_with("commit=")) {
      // A value that parse_count rejects does not end the search; a later commit= option can still
      // answer.
      if (auto n = base::parse_count(o.substr(7))) return n;
    }
    from = at + 1;
  }
  return std::nullopt;
}

}  // namespace

void set_runway_fs_root(std::string root) { g_root = std::move(root); }
const std::string& runway_fs_root() { return g_root; }

std::string mountinfo_unescape(std::string_view f) {
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && i + 3 < f.size()) {
      const std::string_view d = f.substr(i + 1, 3);
      if (d.find_first_not_of("01234567") == std::string_view::npos) {
        // Three octal digits make one byte: \040 is 0 * 64 + 4 * 8 + 0 = 32, a space. A value
        // above 255, such as \400, is left as written.
        const int v = (d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0');
        if (v <= 255) {
          out.push_back(static_cast<char>(v));
          i += 3;
          continue;
        }
      }
    }
    out.push_back(f[i]);
  }
  return out;
}

std::variant<uint64_t, std::string> judge_commit_interval_in(std::string_view text, std::string_view path) {
  bool found = false;
  size_t best_depth = 0;
  std::string best_type, best_mount_opts, best_super_opts;
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(from, nl - from);
    from = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The number of optional fields before the separator varies, so the filesystem type and its
    // options can only be found by counting from the dash.
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const auto left = split_spaces(line.substr(0, dash));
    const auto right = split_spaces(line.substr(dash + 3));
    if (left.size() < 6 || right.size() < 2) continue;
    const std::string mount = mountinfo_unescape(left[4]);
    const std::string_view bare = trim_slashes(mount);
    // The added slash stops /data from covering /database/x. The comparison is purely textual:
    // symbolic links in `path` are not resolved here.
    const std::string prefix = std::string(bare) + "/";
    const bool covers = mount == "/" || mount == path || path.starts_with(prefix);
    if (!covers) continue;
    const size_t depth = mount == "/" ? 0 : bare.size();
    // The deepest mount wins: for /data/x, /data (depth 5) beats / (depth 0). At equal depth the
    // later line replaces the earlier one, as a later mount on the same point hides the one below.
    if (found && depth < best_depth) continue;
    found = true;
    best_depth = depth;
    best_type = std::string(right[0]);
    best_mount_opts = std::string(left[5]);
    best_super_opts = right.size() > 2 ? std::string(right[2]) : std::string();
  }
  if (!found) return std::string("no mount covers the path in /proc/self/mountinfo");
  // The type is tested only after the choice, so an ext4 mount higher up never answers for a path
  // that lies on another filesystem.
  if (best_type != "ext4") {
    return "filesystem '" + best_type + "' has no measured commit interval (only ext4 is judged in v1)";
  }
  std::optional<uint64_t> n = commit_option(best_mount_opts);
  if (!n) n = commit_option(best_super_opts);
  // Without a commit option, or with commit=0, ext4 uses its default of 5 seconds.
  return (!n || *n == 0) ? uint64_t{5} : *n;
}

std::variant<uint64_t, std::string> judge_commit_interval(std::string_view path) {
  std::ifstream in(under_root("/proc/self/mountinfo"), std::ios::binary);
  if (!in) return std::string("cannot read /proc/self/mountinfo: ") + std::strerror(errno);
  std::ostringstream text;
  text << in.rdbuf();
  return judge_commit_interval_in(text.str(), path);
}

std::optional<uint64_t> journal_commit_probe(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const std::string dev = under_root("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                                     std::to_string(minor(st.st_dev)));
  char resolved[PATH_MAX];
  // The entry is a symbolic link named by device number; the last component of its target is the
  // kernel's device name, such as sda1.
  if (::realpath(dev.c_str(), resolved) == nullptr) return std::nullopt;
  std::string_view name(resolved);
  name = name.substr(name.rfind('/') + 1);
  const std::string jbd2 = under_root("/proc/fs/jbd2");
  DIR* dir = ::opendir(jbd2.c_str());
  if (dir == nullptr) return std::nullopt;
  std::string entry;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view n(d->d_name);
    // The dash must follow the name directly, so sda1 matches sda1-8 but not sda10-8. The size
    // test keeps the index in range.
    if (n.size() > name.size() && n.starts_with(name) && n[name.size()] == '-') {
      // Copied, because the directory entry's own storage is gone after closedir.
      entry = std::string(n);
      break;
    }
  }
  ::closedir(dir);
  if (entry.empty()) return std::nullopt;
  std::ifstream info(jbd2 + "/" + entry + "/info");
  std::string first;
  if (!(info >> first)) return std::nullopt;
  return base::parse_count(first);
}

}  // namespace orvane_engine::upkeep
