// Runs a function in a forked child and hands its text answer back, so that a
// test can see process-wide one-time values (read-once settings, the hash key)
// as a fresh process first computes them.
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

// An environment change made in the child before it runs: a null value
// unsets the variable.
using EnvChange = std::pair<const char*, const char*>;

struct ChildAnswer {
  bool exited = false;  // exited normally with status 0
  std::string text;     // what the function answered, or "panic: <what>"
};

// Forks; the child first removes every KORVEL_ variable it inherited, applies
// `env`, runs `fn` and writes its answer to a pipe. An exception in `fn` is
// answered as "panic: " and its text.
inline ChildAnswer run_in_child(const std::vector<EnvChange>& env, const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return {false, std::string("pipe: ") + std::strerror(errno)};
  const pid_t pid = fork();
  if (pid < 0) return {false, std::string("fork: ") + std::strerror(errno)};
  if (pid == 0) {
    close(fds[0]);
    std::vector<std::string> inherited;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (entry.rfind("KORVEL_", 0) == 0) inherited.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& name : inherited) unsetenv(name.c_str());
    for (const auto& [name, value] : env) {
      if (value == nullptr) {
        unsetenv(name);
      } else {
        setenv(name, value, 1);
      }
    }
    std::string out;
    try {
      out = fn();
    } catch (const std::exception& e) {
      out = std::string("panic: ") + e.what();
    }
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) _exit(3);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  ChildAnswer answer;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.text.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  answer.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return answer;
}

}  // namespace orvane_engine::testing
