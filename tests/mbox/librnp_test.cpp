// The run-time binding of librnp: every function found in the configured library, and failures
// worded for the operator's log.
#include "librnp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rnp/rnp_err.h>

#include <string>

namespace {

using ::testing::StartsWith;

TEST(Librnp, LoadsEveryFunctionOnceForTheProcess) {
  const auto& api = mbox::librnp::load();
  ASSERT_TRUE(api) << api.error().message;
  EXPECT_EQ(&mbox::librnp::load(), &api);
  EXPECT_EQ(api->library.name(), TARVO_RNP_SONAME);
#define TARVO_LIBRNP_EXPECT_FOUND(name) EXPECT_NE(api->name, nullptr) << #name;
  TARVO_LIBRNP_FUNCTIONS(TARVO_LIBRNP_EXPECT_FOUND)
#undef TARVO_LIBRNP_EXPECT_FOUND
  EXPECT_STREQ(api->result_to_string(RNP_ERROR_BAD_PARAMETERS), "Bad parameters");
}

TEST(Librnp, FailuresNameTheLibraryAndWhatIsMissing) {
  struct Case {
    const char* soname;
    std::string prefix;
  };
  for (const auto& [soname, prefix] : {Case{"libtarvo-missing.so.0", "openpgp: cannot load libtarvo-missing.so.0: "},
                                       Case{"libz.so.1", "openpgp: cannot find rnp_result_to_string in libz.so.1: "}}) {
    const auto api = mbox::librnp::open(soname);
    ASSERT_FALSE(api) << soname;
    EXPECT_THAT(api.error().message, StartsWith(prefix));
  }
}

}  // namespace
