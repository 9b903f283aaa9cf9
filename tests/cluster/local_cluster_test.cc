#include "tests/support/local_cluster.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace testing_support {
namespace {

using namespace std::chrono_literals;

// Whether a process is gone (an unreaped zombie counts as gone).
bool Gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, comm, state;
  if (!(stat >> pid_field >> comm >> state)) return true;
  return state == "Z" || state == "X";
}

TEST(LocalClusterTest, EveryNodeReportsAHealthyCluster) {
  LocalCluster cluster(21000);
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  for (int port : cluster.Ports()) {
    std::string info = cluster.CliText(port, {"cluster", "info"});
    EXPECT_NE(info.find("cluster_state:ok"), std::string::npos) << port;
    EXPECT_NE(info.find("cluster_slots_assigned:16384"), std::string::npos) << port;
  }
}

// The master the script names is the one the cluster itself routes the key
// to: it takes the key, and any other master redirects there with the
// key's slot.
TEST(LocalClusterTest, MasterForKeyAgreesWithTheClusterRouting) {
  LocalCluster cluster(21100);
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  for (const char* key : {"PLW", "{123456789}:x", "a", "x{}y"}) {
    SCOPED_TRACE(key);
    std::optional<int> master = cluster.MasterForKey(key);
    ASSERT_TRUE(master);
    std::string slot = cluster.CliText(*master, {"cluster", "keyslot", key});
    EXPECT_EQ(cluster.CliText(*master, {"set", key, "v"}), "OK");
    for (int port : cluster.Ports()) {
      if (port == *master || cluster.CliText(port, {"role"}).rfind("master", 0) != 0) continue;
      EXPECT_EQ(cluster.CliText(port, {"get", key}),
                "MOVED " + slot + " " + LocalCluster::Address(*master));
    }
  }
  EXPECT_EQ(cluster.CliText(21100, {"cluster", "keyslot", "{123456789}:x"}), "12739");
}

TEST(LocalClusterTest, PasswordClusterRefusesCommandsWithoutIt) {
  LocalCluster cluster(21200, "s3cret \"quoted\" \\ pass");
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  for (int port : cluster.Ports()) {
    EXPECT_EQ(cluster.CliWithoutPassword(port, {"ping"}).out.rfind("NOAUTH", 0), 0u) << port;
    EXPECT_EQ(cluster.CliText(port, {"ping"}), "PONG") << port;
  }
  // The password appears in no command line of the running nodes.
  for (int port : cluster.Ports()) {
    auto pid = cluster.Pid(port);
    ASSERT_TRUE(pid);
    std::ifstream cmdline("/proc/" + std::to_string(*pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(cmdline)), {});
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
}

TEST(LocalClusterTest, StopLeavesNoProcessAndNoFile) {
  LocalCluster cluster(21300);
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  std::vector<int> pids;
  for (int port : cluster.Ports()) {
    auto pid = cluster.Pid(port);
    ASSERT_TRUE(pid) << port;
    pids.push_back(*pid);
  }
  ASSERT_TRUE(cluster.Pause(21301));  // a paused node must end too
  ASSERT_TRUE(cluster.Kill(21302));   // and a dead one must not stop the rest
  EXPECT_TRUE(cluster.Stop());
  for (int pid : pids) EXPECT_TRUE(Gone(pid)) << pid;
  EXPECT_FALSE(std::filesystem::exists(cluster.dir()));
  EXPECT_NE(cluster.CliText(21300, {"ping"}), "PONG");
  EXPECT_TRUE(cluster.Stop());
}

TEST(LocalClusterTest, FailsOverByCommandAndWhenTheMasterDies) {
  LocalCluster cluster(21400);
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  const int first = *cluster.MasterForKey("PLW");
  const std::optional<int> replica = cluster.ReplicaOf(first);
  ASSERT_TRUE(replica);

  EXPECT_EQ(cluster.Failover(first), replica);
  EXPECT_EQ(cluster.MasterForKey("PLW"), replica);
  EXPECT_EQ(cluster.ReplicaOf(*replica), first);

  // The old master, now a replica, takes over again once the new one dies.
  ASSERT_TRUE(cluster.WaitFor(
      [&] { return cluster.CliText(first, {"role"}).find("connected") != std::string::npos; },
      30s));
  ASSERT_TRUE(cluster.Kill(*replica));
  EXPECT_TRUE(cluster.WaitFor([&] { return cluster.MasterForKey("PLW") == first; }, 60s));

  // A paused node answers nothing until resumed.
  ASSERT_TRUE(cluster.Pause(first));
  EXPECT_TRUE(cluster.Cli(first, {"ping"}).timed_out);
  ASSERT_TRUE(cluster.Resume(first));
  EXPECT_EQ(cluster.CliText(first, {"ping"}), "PONG");
}

}  // namespace
}  // namespace testing_support
