#include "orvane_engine/src/ingest/model/customs_read_at.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/src/os_error.hpp"
#include "orvane_engine/src/ingest/model/safetensors_header.hpp"
#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/io/log_pages.hpp"
#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::ingest {
namespace {

using base::Error;
using base::Result;

constexpr uint64_t kPage = 4096;

// The bytes [start, end) of `path` (end lowered to the file's size), read as
// whole pages with O_DIRECT through a private ring.
Result<DirectBytes> direct_range(const std::string& path, uint64_t start, uint64_t end) {
  const std::string label = "customs read " + path + ": ";
  if (end < start) {
    return Error{label + "the range [" + std::to_string(start) + ", " + std::to_string(end) + ") is reversed"};
  }
  OwnedFd fd(io::open_direct_counted(path.c_str(), O_RDONLY, 0));
  if (fd.get() < 0) return Error{label + "cannot open O_DIRECT (" + base::os_error_text(errno) + ")"};
  struct stat sb {};
  if (::fstat(fd.get(), &sb) != 0) return Error{base::os_error_text(errno)};
  if (!S_ISREG(sb.st_mode)) return Error{label + "not a regular file"};
  const uint64_t size = static_cast<uint64_t>(sb.st_size);
  if (end > size) end = size;
  if (start >= end) return DirectBytes{};
  const uint64_t first = start / kPage * kPage;
  const uint64_t last = (end + kPage - 1) / kPage * kPage;
  io::PageBuf buf = io::page_buf_alloc(last - first);
  io::IoResult<io::RawRing> ring = io::uring_setup(64, 0, 0);
  if (!ring.ok()) return Error{ring.error().text()};
  io::IoStatus st = io::odirect_chunk_read(fd.get(), ring.value(), first, last - first, buf.addr(), end - first);
  if (!st.ok()) return Error{st.error().text()};
  return DirectBytes{std::move(buf), start - first, end - start};
}

}  // namespace

Result<DirectBytes> customs_read_at(const std::string& path, uint64_t offset, uint64_t length) {
  const std::string what = path + " @" + std::to_string(offset) + " x " + std::to_string(length) + " B";
  if (length == 0 || length > kRunMaxBytes) {
    return Error{"model_ingest_bad_range: " + what + " (cap " + std::to_string(kRunMaxBytes) + ")"};
  }
  Result<DirectBytes> got = direct_range(path, offset, offset + length);  // an end past 2^64 wraps: reversed
  if (!got.ok()) return Error{"model_ingest_read: " + what + ": " + got.error()};
  if (got.value().len < length) {
    return Error{"model_ingest_read: " + what + ": the file ends after " + std::to_string(got.value().len) +
                 " B of it"};
  }
  return got;
}

}  // namespace orvane_engine::ingest
