// Child processes for tests of process-wide one-time values (read-once
// settings, the hash key, counters at zero).
//
// run_probe executes this test binary again, so the probe sees a truly fresh
// process (a plain fork would inherit every one-time value the parent has
// already computed).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace orvane_engine::testing {

// An environment change applied to the fresh process: a null value unsets.
using EnvChange = std::pair<const char*, const char*>;

using ProbeFn = std::function<std::string(const std::string& arg)>;

// Registers `fn` under `name`; call at namespace scope:
//   const bool kRegistered = register_probe("name", [](const std::string&) {...});
bool register_probe(const std::string& name, ProbeFn fn);

struct ChildAnswer {
  bool exited = false;  // the process ran the probe and exited with status 0
  std::string text;     // what the probe answered, or "panic: <what>"
};

// Executes this binary again with every KORVEL_ variable removed and `env`
// applied, runs probe `name` with `arg` there, and answers its text. An
// exception thrown by the probe is answered as "panic: " and its text.
ChildAnswer run_probe(const std::string& name, const std::vector<EnvChange>& env = {},
                      const std::string& arg = {});

// A child process running one test of this binary.
struct TestChild {
  pid_t pid = -1;     // below 0: the child was not started, `error` says why
  int read_fd = -1;   // the parent's end of the pipe the child writes to
  std::string error;
};

// Executes this binary again running only `test` (disabled tests allowed),
// its standard output sent to /dev/null and a pipe to the parent on
// descriptor `child_fd`. Its environment is ours without GTEST_ variables,
// without KORVEL_ ones too when `drop_settings`, then `env` applied.
TestChild spawn_test(const std::string& test, const std::vector<EnvChange>& env, bool drop_settings,
                     int child_fd);

// Waits for the child to end and answers its wait status.
inline int reap_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Reads the child's answer from `read_fd` to its end, closes it and reaps
// the child.
inline ChildAnswer collect_child(pid_t pid, int read_fd) {
  ChildAnswer answer;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(read_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.text.append(buf, static_cast<size_t>(n));
  }
  close(read_fd);
  const int status = reap_child(pid);
  answer.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return answer;
}

}  // namespace orvane_engine::testing
