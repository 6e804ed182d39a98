/*
 * Runs a test of this same binary in a fresh process and hands its answer back over a pipe. Probes
 * are kept in a map by name; `run_probe` puts the name and argument into the child's environment,
 * and the disabled test at the end, running in the child, looks the name up in that process's own
 * map and writes the answer to descriptor 3.
 */
#include "orvane_engine/tests/child_process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>

extern char** environ;

namespace orvane_engine::testing {

namespace {

constexpr int kAnswerFd = 3;
constexpr const char* kProbeVar = "ORVANE_TEST_PROBE";
constexpr const char* kArgVar = "ORVANE_TEST_PROBE_ARG";

// A local static is built on first use, so probes registered from other files' initialisers find
// the map ready.
std::map<std::string, ProbeFn>& probes() {
  static std::map<std::string, ProbeFn> m;
  return m;
}

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

bool register_probe(const std::string& name, ProbeFn fn) {
  probes()[name] = std::move(fn);
  return true;
}

TestChild spawn_test(const std::string& test, const std::vector<EnvChange>& env, bool drop_settings,
                     int child_fd) {
  // The strings are built before the fork, since after it, in a process that may have threads, the
  // child should make only async-signal-safe calls such as `dup2` and `execve`.
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (entry.rfind("GTEST_", 0) == 0 || (drop_settings && entry.rfind("KORVEL_", 0) == 0)) continue;
    vars.push_back(entry);
  }
  for (const auto& [var, value] : env) {
    const std::string prefix = std::string(var) + "=";
    // The prefix ends in `=`, so changing `A` leaves `AB=1` in place; removing first keeps a
    // variable from appearing twice.
    std::erase_if(vars, [&](const std::string& v) { return v.rfind(prefix, 0) == 0; });
    if (value != nullptr) vars.push_back(prefix + value);
  }
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=" + test;
  std::string also = "--gtest_also_run_disabled_tests";
  std::string exe = "/proc/self/exe";
  char* argv[] = {exe.data(), filter.data(), also.data(), nullptr};

  TestChild child;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    child.error = std::string("pipe: ") + std::strerror(errno);
    return child;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    child.error = std::string("fork: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return child;
  }
  if (pid == 0) {
    // dup2 clears close-on-exec on the new descriptor.
    if (dup2(fds[1], child_fd) < 0) _exit(120);
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
    execve(argv[0], argv, envp.data());
    _exit(121);
  }
  // While the parent kept a write end open, its read would never reach the end of the answer.
  close(fds[1]);
  child.pid = pid;
  child.read_fd = fds[0];
  return child;
}

ChildAnswer run_probe(const std::string& name, const std::vector<EnvChange>& env, const std::string& arg) {
  // The child's environment: ours without KORVEL_ and GTEST_ variables, then
  // the changes, then the probe's name and argument.
  std::vector<EnvChange> changes = env;
  // Added last, so they win over an entry of the same name in `env`.
  changes.emplace_back(kProbeVar, name.c_str());
  changes.emplace_back(kArgVar, arg.c_str());
  TestChild child = spawn_test("FreshProcess.DISABLED_RunProbe", changes, true, kAnswerFd);
  if (child.pid < 0) return {false, child.error};
  return collect_child(child.pid, child.read_fd);
}

// The fresh process's side: runs the probe named in the environment.
TEST(FreshProcess, DISABLED_RunProbe) {
  const char* name = std::getenv(kProbeVar);
  ASSERT_NE(name, nullptr) << "run through run_probe()";
  const char* arg = std::getenv(kArgVar);
  const auto it = probes().find(name);
  ASSERT_NE(it, probes().end()) << "no probe " << name;
  std::string out;
  try {
    out = it->second(arg != nullptr ? arg : "");
  } catch (const std::exception& e) {
    // Sent as the answer, so a throwing probe does not fail the child's test and the caller tells
    // the case by the text.
    out = std::string("panic: ") + e.what();
  }
  write_all(kAnswerFd, out);
}

}  // namespace orvane_engine::testing
