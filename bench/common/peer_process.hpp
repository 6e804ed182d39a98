// Running a peer program from a benchmark: no shell in between, so paths and
// words from the environment reach the program as they are and can change
// nothing about what runs.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

struct ProgramRun {
  bool ok = false;
  std::string out;    // the program's standard output
  std::string error;  // why it is not ok
};

// Runs argv[0], looked up on PATH, with `argv`, the process's environment and
// `env` ("NAME=value", later entries winning), standard input from /dev/null
// and standard error shared with ours. Ok when it ran and exited with 0.
inline ProgramRun run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  ProgramRun run;
  std::vector<std::string> env_words;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    const size_t name_len = eq == nullptr ? std::strlen(*e) : static_cast<size_t>(eq - *e) + 1;
    bool replaced = false;
    for (const std::string& x : env) replaced = replaced || x.compare(0, name_len, *e, name_len) == 0;
    if (!replaced) env_words.emplace_back(*e);
  }
  env_words.insert(env_words.end(), env.begin(), env.end());
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& e : env_words) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    run.error = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    run.error = argv[0] + ": " + std::strerror(spawned);
    return run;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      run.out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    run.ok = true;
  } else {
    run.error = argv[0] + (WIFEXITED(status) ? " exited with " + std::to_string(WEXITSTATUS(status))
                                             : " was stopped by signal " + std::to_string(WTERMSIG(status)));
  }
  return run;
}

// The number after "key": (blanks allowed around the colon) at or after `from`
// in a JSON text; `fallback` when there is none.
inline double json_number(const std::string& text, const std::string& key, size_t from = 0, double fallback = -1) {
  const size_t at = text.find("\"" + key + "\"", from);
  if (at == std::string::npos) return fallback;
  size_t p = at + key.size() + 2;
  while (p < text.size() && (text[p] == ' ' || text[p] == ':')) ++p;
  char* end = nullptr;
  const double v = std::strtod(text.c_str() + p, &end);
  return end == text.c_str() + p ? fallback : v;
}

// One round of a peer script that prints {"ms": <its time>, "KEY": "<answer>"}:
// that time and the answer's text, or why there is none.
struct PeerAnswer {
  bool ok = false;
  double ms = 0;
  std::string answer;
  std::string why;
};

inline PeerAnswer run_answer_peer(const std::vector<std::string>& argv, const std::string& key) {
  const ProgramRun run = run_program(argv);
  PeerAnswer r;
  const std::string field = "\"" + key + "\":\"";
  const size_t ms_at = run.out.find("\"ms\":");
  const size_t answer_at = run.out.find(field);
  if (!run.ok || ms_at == std::string::npos || answer_at == std::string::npos) {
    r.why = run.ok ? "no answer in " + run.out : run.error;
    return r;
  }
  const size_t from = answer_at + field.size();
  r.ok = true;
  r.ms = std::strtod(run.out.c_str() + ms_at + 5, nullptr);
  r.answer = run.out.substr(from, run.out.find('"', from) - from);
  return r;
}

// A count peer's round ({"ms": ..., "count": "<n>"}): its time and count.
struct CountRun {
  bool ok = false;
  double ms = 0;
  uint64_t count = 0;
  std::string why;
};

inline CountRun run_count_peer(const std::vector<std::string>& argv) {
  const PeerAnswer a = run_answer_peer(argv, "count");
  return {a.ok, a.ms, a.ok ? std::strtoull(a.answer.c_str(), nullptr, 10) : 0, a.why};
}

// A peer whose answer the benchmark compares with its own as text
// ({"ms": ..., "check": "<answer>"}).
inline PeerAnswer run_check_peer(const std::vector<std::string>& argv) { return run_answer_peer(argv, "check"); }

}  // namespace bench
