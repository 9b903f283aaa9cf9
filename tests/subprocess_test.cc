/*
 * Checks how Subprocess reports a child's end and that it leaves no process behind. One table runs
 * children that exit, die by a signal, overrun their time or can't be executed, and compares the
 * Outcome; a second test covers destruction while the child still runs.
 */
#include "tests/support/subprocess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

namespace testing_support {
namespace {

using namespace std::chrono_literals;

TEST(SubprocessTest, EndingsAndWhatTheChildWrote) {
  const struct {
    const char* name;
    RunOptions options;
    int exit_status;
    int signal;
    bool timed_out;
    const char* out;
  } cases[] = {
      {"exits",
       {.body =
            [] {
              std::fputs("one\ntwo\npart", stdout);
              std::fflush(stdout);
              // Standard error is unbuffered, so this needs no flush; standard output does,
              // because _exit skips the flushing that exit would do.
              std::fputs("on err\n", stderr);
              _exit(3);
            }},
       3,
       0,
       false,
       "one\ntwo\npart"},
      {"killed by a signal", {.body = [] { raise(SIGTERM); }}, -1, SIGTERM, false, ""},
      {"outlives its time",
       {.body = [] { std::this_thread::sleep_for(20s); }, .timeout = 100ms},
       -1,
       SIGKILL,
       true,
       ""},
      {"no such program", {.argv = {"/nonexistent/program"}}, 127, 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Subprocess child(c.options);
    ASSERT_TRUE(child.started());
    const Outcome o = child.Wait(c.options.timeout);
    // Exit status and signal exclude each other: a killed child has status -1, a normal exit has
    // signal 0. A program that can't be executed shows up as exit status 127, although started()
    // was true.
    EXPECT_EQ(o.exit_status, c.exit_status);
    EXPECT_EQ(o.signal, c.signal);
    EXPECT_EQ(o.timed_out, c.timed_out);
    EXPECT_EQ(o.out, c.out);
    EXPECT_TRUE(child.ended());
    EXPECT_EQ(child.Cmdline(), "");
    if (c.exit_status == 3) {
      // Complete lines only; the partial one stays in `out` alone.
      const auto lines = child.OutLines();
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[1].text, "two");
      EXPECT_EQ(o.err, "on err\n");
    }
  }
}

TEST(SubprocessTest, DestructorKillsAndReapsARunningChild) {
  pid_t pid;
  {
    Subprocess child({.argv = {"/bin/sleep", "20"}});
    ASSERT_TRUE(child.started());
    pid = child.pid();
    EXPECT_FALSE(child.ended());
  }
  // Reaped: nothing is left to wait for.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace testing_support
