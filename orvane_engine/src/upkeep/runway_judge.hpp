// What the runway needs to know of the filesystem holding a log: how often
// its journal commits (only ext4 is judged), and how many transactions it
// has committed so far.
//
// Both read under a root that tests point at a tree of their own; "/" in
// use, so "/proc/self/mountinfo", "/sys/dev/block/M:m" and "/proc/fs/jbd2".
//
// Thread-safety: plain file reads; the root is set once, before any runway.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvane_engine::upkeep {

// The root under which /proc and /sys are read; "" means "/".
void set_runway_fs_root(std::string root);
const std::string& runway_fs_root();

// Seconds between journal commits of the mount covering `path` (canonical,
// absolute), judged from the mountinfo text: the deepest covering mount, the
// later one on equal depth; ext4's "commit=" among the per-mount options,
// else the superblock options; 0 or none means 5. An error text otherwise.
std::variant<uint64_t, std::string> judge_commit_interval_in(std::string_view mountinfo, std::string_view path);

// The same over the mountinfo read under the root.
std::variant<uint64_t, std::string> judge_commit_interval(std::string_view path);

// Undoes the octal escapes of a mountinfo field ("\040" is a space).
std::string mountinfo_unescape(std::string_view field);

// The count of journal transactions committed so far on the device holding
// `fd`'s file; none when it cannot be read.
std::optional<uint64_t> journal_commit_probe(int fd);

}  // namespace orvane_engine::upkeep
