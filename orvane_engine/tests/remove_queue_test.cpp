#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "orvane_engine/src/image/build_frame.hpp"
#include "orvane_engine/tests/arith_test_support.hpp"

namespace image = orvane_engine::image;
using arith_test::TempDir;

namespace {
void touch(const std::string& path) { std::ofstream(path) << "x"; }
}  // namespace

// Every file handed over is gone once the queue drained, also past the
// ring's depth, with missing files among them; files not handed over stay.
TEST(RemoveQueue, RemovesWhatItIsGivenAndNothingElse) {
  struct Case {
    int files;
    bool drain_explicitly;
  };
  for (const Case& c : {Case{1, true}, Case{5, false}, Case{200, true}}) {
    TempDir dir;
    touch(dir.file("keep"));
    {
      image::RemoveQueue q;
      for (int i = 0; i < c.files; ++i) {
        const std::string p = dir.file("part." + std::to_string(i));
        if (i % 3 != 1) touch(p);  // every third one was never made
        q.remove(p);
      }
      if (c.drain_explicitly) {
        q.drain();
        EXPECT_EQ(dir.names(), std::vector<std::string>{"keep"}) << c.files;
      }
    }
    EXPECT_EQ(dir.names(), std::vector<std::string>{"keep"}) << c.files;
  }
}
