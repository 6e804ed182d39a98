// The main of every unit-test program.
//
// GoogleTest marks each test of a suite whose SetUpTestSuite failed as
// skipped, and CTest counts a skipped test as not run, so a suite that cannot
// load its fixture would leave the run green. Here such a test fails instead,
// with the reason on its own line.
#include <gtest/gtest.h>

namespace {

class SuiteSetUpFailureFails : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& test) override {
    const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
    if (suite != nullptr && suite->ad_hoc_test_result().Failed()) {
      ADD_FAILURE() << test.test_suite_name() << "'s SetUpTestSuite failed (see above), so "
                    << test.name() << " fails instead of being skipped";
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new SuiteSetUpFailureFails);
  return RUN_ALL_TESTS();
}
