/*
 * Covers the way from cgroup text to a number of usable CPUs: a cpu.max line becomes a count, a
 * cgroup listing becomes a path, and both combine into the tightest quota found along that path.
 * Files are read through a function passed in, so the quota test runs on a map instead of the real
 * system. Only the last test asks the machine itself, and so it can check just bounds.
 */
#include "base/cpus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <thread>

namespace {

struct CpuMaxCase {
  std::string_view text;
  std::optional<std::size_t> cpus;
  friend void PrintTo(const CpuMaxCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class CpuMaxTest : public testing::TestWithParam<CpuMaxCase> {};

TEST_P(CpuMaxTest, GivesTheQuotaRoundedUp) { EXPECT_EQ(base::cpuMaxCpus(GetParam().text), GetParam().cpus); }

// The quota is divided by the period and rounded up: 150000 / 100000 is 1.5 and gives 2. No value
// comes back for "max", a missing or zero period, a negative quota or an exponent.
INSTANTIATE_TEST_SUITE_P(Cases, CpuMaxTest,
                         testing::Values(CpuMaxCase{"max 100000\n", std::nullopt}, CpuMaxCase{"200000 100000\n", 2},
                                         CpuMaxCase{"150000 100000\n", 2}, CpuMaxCase{"100001 100000", 2},
                                         CpuMaxCase{"100000 100000", 1},
                                         CpuMaxCase{"50000 100000\n", 1},  // less than one CPU still runs one thread
                                         CpuMaxCase{"1000 100000", 1}, CpuMaxCase{"1600000 100000", 16},
                                         CpuMaxCase{"", std::nullopt}, CpuMaxCase{"200000", std::nullopt},
                                         CpuMaxCase{"200000 0", std::nullopt}, CpuMaxCase{"-1 100000", std::nullopt},
                                         CpuMaxCase{"2e5 100000", std::nullopt}));

TEST(CgroupPath, IsTheUnifiedHierarchyLine) {
  EXPECT_EQ(base::cgroupPath("0::/system.slice/tarvo.service\n"), "/system.slice/tarvo.service");
  EXPECT_EQ(base::cgroupPath("0::/\n"), "/");
  // A hybrid system lists the v1 controllers first.
  EXPECT_EQ(base::cgroupPath("12:cpu,cpuacct:/user.slice\n1:name=systemd:/user.slice\n0::/user.slice/a.scope"),
            "/user.slice/a.scope");
  EXPECT_EQ(base::cgroupPath("4:memory:/docker/abc\n1:cpu:/\n"), std::nullopt);  // v1 only
  EXPECT_EQ(base::cgroupPath(""), std::nullopt);
}

TEST(CgroupQuota, IsTheLeastOnTheWayToTheRoot) {
  // For tarvo.service the levels give no limit, 3 and 4, so the least is 3. For app they give 1.5
  // rounded up to 2, no limit, and 4, so the answer is 2.
  const std::map<std::string, std::string> files = {
      {"/sys/fs/cgroup/system.slice/cpu.max", "300000 100000\n"},
      {"/sys/fs/cgroup/system.slice/tarvo.service/cpu.max", "max 100000\n"},
      {"/sys/fs/cgroup/user.slice/cpu.max", "max 100000\n"},
      {"/sys/fs/cgroup/user.slice/app/cpu.max", "150000 100000\n"},
      {"/sys/fs/cgroup/cpu.max", "400000 100000\n"},  // the root of a container's namespace
  };
  // An absent entry acts as a file that cannot be read.
  const base::FileReader read = [&](const std::string& path) -> std::optional<std::string> {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(base::cgroupQuotaCpus("0::/system.slice/tarvo.service\n", read), 3u);
  EXPECT_EQ(base::cgroupQuotaCpus("0::/user.slice/app\n", read), 2u);
  EXPECT_EQ(base::cgroupQuotaCpus("0::/\n", read), 4u);
  EXPECT_EQ(base::cgroupQuotaCpus("1:cpu:/\n", read), std::nullopt);

  const base::FileReader none = [](const std::string&) { return std::nullopt; };
  EXPECT_EQ(base::cgroupQuotaCpus("0::/system.slice/tarvo.service\n", none), std::nullopt);
}

TEST(UsableCpus, IsAtLeastOneAndNoMoreThanTheMachineHas) {
  const auto cpus = base::usableCpus();
  EXPECT_GE(cpus, 1u);
  // hardware_concurrency may return 0 when the count is unknown, hence the lower limit of 1.
  EXPECT_LE(cpus, std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace
