// The load callback over dravik's own resource registrations, against a fake
// of the VM's type-open call: all fifteen types open in registration order
// under their VM names, and a refused open fails the load with 1 and leaves
// the later types unopened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravik/src/resources.hpp"

namespace {

struct FakeVm {
  std::vector<std::string> asked;     // names, in the order the load asked for them
  std::vector<unsigned> init_members;
  std::vector<bool> stop_or_down_set;
  std::string refuse;                 // a name answered with no handle
  int handles = 0;
} vm;

// Distinct non-null handles; the load only stores them.
alignas(8) char handle_storage[64];

}  // namespace

extern "C" {
ErlNifResourceType* enif_open_resource_type_x(ErlNifEnv*, const char* name, const ErlNifResourceTypeInit* init,
                                              ErlNifResourceFlags flags, ErlNifResourceFlags*) {
  vm.asked.emplace_back(name);
  vm.init_members.push_back(static_cast<unsigned>(init->members));
  vm.stop_or_down_set.push_back(init->stop != nullptr || init->down != nullptr || init->dyncall != nullptr ||
                                init->dtor == nullptr || flags != ERL_NIF_RT_CREATE);
  if (vm.refuse == name) return nullptr;
  return reinterpret_cast<ErlNifResourceType*>(&handle_storage[vm.handles++ % 64]);
}
void enif_keep_resource(void*) {}
void enif_release_resource(void*) {}
}

namespace {

const std::vector<std::string> kRegistrationOrder = {
    "dravik::ShardRes",
    "dravik::EdgelistRes",
    "dravik::WalkStateRes",
    "dravik::LocalDriveRes",
    "dravik::IdSet",
    "dravik::TracePath",
    "dravik::GridLentRes",
    "dravik::GridEngineSet",
    "dravik::CellsRes",
    "dravik::ModelShardsRes",
    "dravik::WeightGraphRes",
    "dravik::ColocRes",
    "dravik::tp_link_nif::TpListenRes",
    "dravik::tp_link_nif::TpWindowRes",
    "dravik::tp_link_nif::TpLinkRes",
};

int run_load(const std::string& refuse) {
  vm = FakeVm{};
  vm.refuse = refuse;
  for (nif::ResourceRecord* r : nif::registered_resources()) *r->handle = nullptr;
  return nif::detail::load(nullptr, nullptr, 0);
}

TEST(ResourceTypes, AllFifteenOpenInRegistrationOrderWithOnlyADestructor) {
  ASSERT_EQ(run_load(""), 0);
  EXPECT_EQ(vm.asked, kRegistrationOrder);
  for (size_t i = 0; i < vm.asked.size(); ++i) {
    EXPECT_EQ(vm.init_members[i], 1u) << vm.asked[i];
    EXPECT_FALSE(vm.stop_or_down_set[i]) << vm.asked[i];
  }
  EXPECT_NE(nif::ResourceType<dravik::ShardRes>::handle, nullptr);
  EXPECT_NE(nif::ResourceType<dravik::TracePath>::handle, nullptr);
  EXPECT_NE(nif::ResourceType<dravik::tp_link_nif::TpLinkRes>::handle, nullptr);
}

TEST(ResourceTypes, ARefusedOpenFailsTheLoadAndStopsTheOpens) {
  // The refusal of each position in turn: the first, one in the middle, the last.
  for (size_t refused : {size_t{0}, size_t{5}, kRegistrationOrder.size() - 1}) {
    ASSERT_EQ(run_load(kRegistrationOrder[refused]), 1) << kRegistrationOrder[refused];
    std::vector<std::string> expected(kRegistrationOrder.begin(), kRegistrationOrder.begin() + refused + 1);
    EXPECT_EQ(vm.asked, expected);
  }
  // A type past the refused one has no handle, so it cannot be decoded or made.
  EXPECT_EQ(nif::ResourceType<dravik::tp_link_nif::TpLinkRes>::handle, nullptr);
}

}  // namespace
