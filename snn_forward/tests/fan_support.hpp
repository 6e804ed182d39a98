// Test helpers for the core count of saops_bench: a fake /sys CPU tree in a
// temp dir, and running one test of this binary in a fresh OS process (for
// settings that are read once per process).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace snn_test {

namespace fs = std::filesystem;

// A temp dir that is removed with the object.
class TempRoot {
 public:
  TempRoot() {
    std::string tmpl = (fs::temp_directory_path() / "snn_root_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempRoot() { fs::remove_all(path_); }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const fs::path& path() const { return path_; }

  // Writes `text` at the relative path `rel`, making its directories.
  void write(const fs::path& rel, const std::string& text) const {
    const fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  // cpuN/topology/{physical_package_id,core_id} under sys/devices/system/cpu
  // for each (package, core) text pair, N counting from `first`.
  void write_cpus(const std::vector<std::pair<std::string, std::string>>& pairs, int first = 0) const {
    int n = first;
    for (const auto& [package, core] : pairs) {
      const fs::path topo = fs::path("sys/devices/system/cpu") / ("cpu" + std::to_string(n++)) / "topology";
      write(topo / "physical_package_id", package);
      write(topo / "core_id", core);
    }
  }

 private:
  fs::path path_;
};

// True in the child process that run_in_own_process starts.
inline bool in_own_process() { return std::getenv("SNN_OWN_PROCESS") != nullptr; }

// Runs the (DISABLED_) test `full_name` of this binary in a new process whose
// environment is this one with `env` applied (a nullopt value unsets the
// variable). Answers whether that test ran and passed; its output goes to
// `*output`.
inline bool run_in_own_process(const std::string& full_name,
                               const std::vector<std::pair<std::string, std::optional<std::string>>>& env,
                               std::string* output) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    bool replaced = false;
    for (const auto& [name, value] : env) replaced |= var.rfind(name + "=", 0) == 0;
    if (!replaced && var.rfind("SNN_OWN_PROCESS=", 0) != 0) vars.push_back(var);
  }
  for (const auto& [name, value] : env) {
    if (value) vars.push_back(name + "=" + *value);
  }
  vars.push_back("SNN_OWN_PROCESS=1");
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  std::string filter = "--gtest_filter=" + full_name;
  std::string also = "--gtest_also_run_disabled_tests";
  std::string exe = "/proc/self/exe";
  char* argv[] = {exe.data(), filter.data(), also.data(), nullptr};

  int pipe_fd[2];
  if (::pipe2(pipe_fd, O_CLOEXEC) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fd[1], 1);
    ::dup2(pipe_fd[1], 2);
    ::execve(exe.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(pipe_fd[1]);
  output->clear();
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fd[0], buf, sizeof buf)) > 0;) output->append(buf, static_cast<size_t>(n));
  ::close(pipe_fd[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  // A filter that matches nothing also exits 0: require the one passed test.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         output->find("[  PASSED  ] 1 test.") != std::string::npos;
}

}  // namespace snn_test
