// Against a real six-node cluster on 127.0.0.1 (three masters, a replica
// each), started for this suite by scripts/cluster.sh and stopped after it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "probe/client_settings.h"
#include "probe/cluster/cluster_client.h"
#include "tests/support/subprocess.h"

namespace cluster {
namespace {

using namespace std::chrono_literals;

// Nodes on 13100..13105, buses on 23100..23105: below the ephemeral range.
constexpr int kBasePort = 13100;

class RealClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(std::filesystem::temp_directory_path() /
                           ("cluster-client-test-" + std::to_string(::getpid())));
    auto out = Script("start");
    started_ = out.exit_status == 0;
    if (!started_) {
      ADD_FAILURE() << "cluster.sh start: " << out.err;
      return;
    }
    // CLUSTER SLOTS lists a replica only once it has synced with its master.
    for (int i = 0; i < 300 && ListedNodes() < 6; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ListedNodes(), 6);
  }
  static int ListedNodes() {
    testing_support::RunOptions run;
    run.argv = {"/usr/bin/redis-cli", "-p", std::to_string(kBasePort), "cluster", "slots"};
    auto out = testing_support::Run(run);
    int n = 0;
    for (std::size_t at = out.out.find("127.0.0.1\n"); at != std::string::npos;
         at = out.out.find("127.0.0.1\n", at + 1)) {
      ++n;
    }
    return n;
  }
  static void TearDownTestSuite() {
    (void)Script("stop");
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  static testing_support::Outcome Script(const std::string& verb) {
    testing_support::RunOptions run;
    run.argv = {"/bin/bash",
                testing_support::SourceDir() + "/scripts/cluster.sh",
                verb,
                "--base-port",
                std::to_string(kBasePort),
                "--dir",
                *dir_};
    run.timeout = 120s;
    return testing_support::Run(run);
  }
  void SetUp() override {
    if (!started_) GTEST_SKIP() << "no local cluster";
  }

  static inline std::string* dir_ = nullptr;
  static inline bool started_ = false;
};

TEST_F(RealClusterTest, PingAndSetsSucceedAndSixPoolsAreSummed) {
  // The probe's own settings, with deadlines a busy machine can meet.
  auto options = probe::ClientSettings("127.0.0.1:" + std::to_string(kBasePort), "", 0, 0);
  options.read_timeout = 1s;
  options.write_timeout = 1s;
  ClusterClient client(options);
  const Context& ctx = Context::Background();
  Status ping = client.Ping(ctx);
  ASSERT_TRUE(ping.ok()) << ping.error().text();

  // Every node's pool holds five idle connections ready (dials under way count).
  PoolStats stats = client.Stats();
  EXPECT_GE(stats.IdleConns, 30u);
  EXPECT_LE(stats.IdleConns, 32u);

  for (int i = 0; i < 200; ++i) {
    Status s = client.Set(ctx, "PLW", "PLW", 0s);
    ASSERT_TRUE(s.ok()) << i << ": " << s.error().text();
  }
  for (const char* key : {"a", "b", "c", "{user}:1", "{user}:2"}) {
    Status s = client.Set(ctx, key, "v", 0s);
    EXPECT_TRUE(s.ok()) << key << ": " << s.error().text();
  }
  stats = client.Stats();
  EXPECT_GE(stats.Hits, 200u);
  EXPECT_EQ(stats.Timeouts, 0u);
  EXPECT_EQ(stats.StaleConns, 0u);
}

}  // namespace
}  // namespace cluster
