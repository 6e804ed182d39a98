// The open check of EngineBox over a stand-in engine.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "dravik/src/engine_box.hpp"

namespace fake {

struct Engine {
  std::string path;
  std::atomic<bool> closed{false};
  int* teardowns = nullptr;
};
bool engine_closed(const Engine& e) { return e.closed.load(); }
std::string_view engine_store_path(const Engine& e) { return e.path; }

void teardown(Engine* e) {
  ++*e->teardowns;
  delete e;
}

}  // namespace fake

namespace {

using Box = dravik::EngineBox<fake::Engine>;

Box box_for(const std::string& path, int* teardowns) {
  auto* e = new fake::Engine{path, {}, teardowns};
  return Box(Box::Owned(e, &fake::teardown));
}

TEST(EngineBox, LiveEngineIsAnsweredAndClosedOneNamesItsPath) {
  int teardowns = 0;
  Box box = box_for("/data/shard-7.log", &teardowns);
  dravik::BoxCheck<fake::Engine> live = dravik::engine_box_check(box);
  ASSERT_NE(live.live, nullptr);
  EXPECT_EQ(live.live, &box.get());

  box.get().closed = true;
  dravik::BoxCheck<fake::Engine> closed = dravik::engine_box_check(box);
  EXPECT_EQ(closed.live, nullptr);
  EXPECT_EQ(closed.closed_path, "/data/shard-7.log");
  EXPECT_EQ(teardowns, 0);
}

TEST(EngineBox, AnEmptiedBoxPanicsWithItsText) {
  int teardowns = 0;
  Box box = box_for("p", &teardowns);
  Box::Owned taken = box.take();
  EXPECT_FALSE(box.holds());
  try {
    (void)dravik::engine_box_check(box);
    FAIL() << "an empty box must panic";
  } catch (const nif::Panic& p) {
    EXPECT_EQ(std::string(p.what()), "EngineBox is emptied only by its own Drop");
  }
  taken.reset();
  EXPECT_EQ(teardowns, 1);
}

TEST(EngineBox, TheBoxHandsItsEngineToTheMakersTeardownOnce) {
  int teardowns = 0;
  { Box box = box_for("p", &teardowns); }
  EXPECT_EQ(teardowns, 1);
}

}  // namespace
