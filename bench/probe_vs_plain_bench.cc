// The probe binary's write loop against a real cluster master, compared in the
// same run with a plain blocking one-at-a-time SET loop on one socket to that
// master and with redis-benchmark -c 1 -t set on it. Rounds alternate the
// three so that a busy machine weighs on all of them alike; the ratios are
// medians of the rounds' own ratios. Also the probe's start-up to its first
// write and its peak RSS (from wait4) over a long run. Where the probe is
// slower, two more figures say why: the plain loop again with a poll for
// each reply before reading it (as a read under a deadline does), and the CPU
// time per write of each side.
//
//   probe_vs_plain_bench --probe build/probe --seed 19000 --master 19002
//       [--writes 20000] [--rounds 5] [--long-writes 300000]
//
// bench/run.sh starts the cluster and runs this; see the README.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/resp_bytes.h"
#include "tests/support/subprocess.h"

namespace {

using Clock = std::chrono::steady_clock;

using namespace std::chrono_literals;

const std::string kSet = testing_support::CommandBytes({"set", "PLW", "PLW"});
const std::string kOk = testing_support::Status("OK");

struct Settings {
  std::string probe;
  int seed = 0;
  int master = 0;
  long writes = 20000;
  int rounds = 5;
  long long_writes = 300000;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "probe_vs_plain_bench: %s\n"
               "usage: probe_vs_plain_bench --probe PATH --seed PORT --master PORT"
               " [--writes N] [--rounds R] [--long-writes N]\n",
               why);
  std::exit(2);
}

Settings Parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (i + 1 >= argc) Usage("an option lacks its value");
    const char* value = argv[++i];
    auto number = [&] {
      char* end = nullptr;
      long n = std::strtol(value, &end, 10);
      if (*value == '\0' || *end != '\0' || n <= 0) Usage("not a positive number");
      return n;
    };
    if (name == "--probe") {
      s.probe = value;
    } else if (name == "--seed") {
      s.seed = static_cast<int>(number());
    } else if (name == "--master") {
      s.master = static_cast<int>(number());
    } else if (name == "--writes") {
      s.writes = number();
    } else if (name == "--rounds") {
      s.rounds = static_cast<int>(number());
    } else if (name == "--long-writes") {
      s.long_writes = number();
    } else {
      Usage("unknown option");
    }
  }
  if (s.probe.empty() || s.seed == 0 || s.master == 0) Usage("--probe, --seed, --master needed");
  return s;
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double ThreadCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return Seconds(u.ru_utime) + Seconds(u.ru_stime);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// How far the rounds spread around their median: the middle half, and all.
std::string Spread(std::vector<double> v, const char* format) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  auto text = [&](double x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, format, x);
    return std::string(buf);
  };
  return "middle half " + text(v[n / 4]) + "-" + text(v[(3 * n) / 4]) + ", all " + text(v.front()) +
         "-" + text(v.back());
}

const char* Verdict(bool met) {
  return met ? "met" : "MISSED";
}

// A child run to its end: wall time, peak RSS, and what it wrote.
struct Child {
  bool ok = false;
  double seconds = 0;
  double cpu_seconds = 0;  // user and system, all threads
  long max_rss_kb = 0;
  std::string out;  // standard output and standard error together
};

Child RunChild(const std::vector<std::string>& args) {
  // Far beyond any run here; a hung child must not hang the benchmark.
  const testing_support::Outcome o = testing_support::Run({.argv = args, .timeout = 1h});
  Child result;
  result.seconds = Seconds(o.elapsed);
  result.max_rss_kb = o.usage.ru_maxrss;
  result.cpu_seconds = Seconds(o.usage.ru_utime) + Seconds(o.usage.ru_stime);
  result.ok = !o.timed_out && o.exit_status == 0;
  result.out = o.out + o.err;
  return result;
}

Child RunProbe(const Settings& s, long writes) {
  // A 1 ms back-off: a rare reply slower than 4 ms on a busy machine costs
  // a millisecond, not the default half second.
  return RunChild({s.probe, "-s", "127.0.0.1", "-p", std::to_string(s.seed), "-m",
                   std::to_string(writes), "-i", "1", "-x", "2"});
}

bool PlainSet(int fd, bool poll_first) {
  return testing_support::Exchange(fd, kSet, kOk,
                                   poll_first ? std::optional(1000ms) : std::nullopt);
}

struct Loop {
  double seconds = 0;
  double cpu_seconds = 0;
};

// `writes` SETs one after another on one blocking socket, the connect
// included as the probe's run includes its own.
std::optional<Loop> PlainLoop(int port, long writes, bool poll_first = false) {
  const auto start = Clock::now();
  const double cpu = ThreadCpuSeconds();
  base::UniqueFd fd = testing_support::ConnectLoopback(port);
  if (!fd) return std::nullopt;
  for (long i = 0; i < writes; ++i) {
    if (!PlainSet(fd.get(), poll_first)) return std::nullopt;
  }
  fd.reset();  // the close is part of the loop's time
  return Loop{Seconds(Clock::now() - start), ThreadCpuSeconds() - cpu};
}

// Seconds per SET as redis-benchmark reports it (its CSV line "SET","rps",...).
std::optional<double> RedisBenchmark(int port, long writes) {
  Child c = RunChild({"redis-benchmark", "-h", "127.0.0.1", "-p", std::to_string(port), "-c", "1",
                      "-n", std::to_string(writes), "-t", "set", "--csv"});
  auto at = c.out.find("\"SET\",\"");
  if (!c.ok || at == std::string::npos) return std::nullopt;
  double rps = std::strtod(c.out.c_str() + at + 7, nullptr);
  if (rps <= 0) return std::nullopt;
  return 1 / rps;
}

int Fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "probe_vs_plain_bench: %s\n%s", what, detail.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings s = Parse(argc, argv);
  const double n = static_cast<double>(s.writes);
  std::printf("writes per run %ld, rounds %d, master 127.0.0.1:%d; times in us per write\n\n",
              s.writes, s.rounds, s.master);
  std::printf("%5s %9s %9s %9s %9s %9s %9s %9s %9s\n", "round", "probe", "plain", "plain+poll",
              "bench", "p/plain", "p/bench", "probe cpu", "plain cpu");

  std::vector<double> probe_us, plain_us, polled_us, bench_us, startup_ms, first_ms, vs_plain,
      vs_polled, vs_bench, probe_cpu_us, plain_cpu_us;
  long rss_kb = 0;
  std::vector<double> rss_mb_runs;
  for (int round = 0; round < s.rounds; ++round) {
    // Start-up alone (discovery and the ping), then with the writes; the
    // difference is the loop.
    Child idle = RunProbe(s, 0);
    Child one = RunProbe(s, 1);
    std::optional<Loop> plain, polled;
    std::optional<double> bench;
    Child probe;
    // Alternate the order, so that neither side always runs first.
    if (round % 2 == 0) {
      probe = RunProbe(s, s.writes);
      plain = PlainLoop(s.master, s.writes);
      polled = PlainLoop(s.master, s.writes, /*poll_first=*/true);
      bench = RedisBenchmark(s.master, s.writes);
    } else {
      bench = RedisBenchmark(s.master, s.writes);
      polled = PlainLoop(s.master, s.writes, /*poll_first=*/true);
      plain = PlainLoop(s.master, s.writes);
      probe = RunProbe(s, s.writes);
    }
    if (!idle.ok || !one.ok || !probe.ok) return Fail("the probe failed", probe.out + idle.out);
    if (!probe.out.empty()) return Fail("the probe wrote lines on a healthy cluster", probe.out);
    if (!plain || !polled) return Fail("the plain loop failed");
    if (!bench) return Fail("redis-benchmark failed");
    const double p = (probe.seconds - idle.seconds) / n * 1e6;
    const double q = plain->seconds / n * 1e6;
    const double r = polled->seconds / n * 1e6;
    const double b = *bench * 1e6;
    const double pc = (probe.cpu_seconds - idle.cpu_seconds) / n * 1e6;
    const double qc = plain->cpu_seconds / n * 1e6;
    probe_us.push_back(p);
    plain_us.push_back(q);
    polled_us.push_back(r);
    bench_us.push_back(b);
    probe_cpu_us.push_back(pc);
    plain_cpu_us.push_back(qc);
    startup_ms.push_back(idle.seconds * 1e3);
    first_ms.push_back(one.seconds * 1e3);
    vs_plain.push_back(p / q);
    vs_polled.push_back(p / r);
    vs_bench.push_back(p / b);
    rss_kb = std::max(rss_kb, probe.max_rss_kb);
    rss_mb_runs.push_back(static_cast<double>(probe.max_rss_kb) / 1024);
    std::printf("%5d %9.2f %9.2f %9.2f %9.2f %9.3f %9.3f %9.2f %9.2f\n", round + 1, p, q, r, b,
                p / q, p / b, pc, qc);
    std::fflush(stdout);
  }

  std::printf("\nlong run: %ld writes ...\n", s.long_writes);
  std::fflush(stdout);
  Child long_run = RunProbe(s, s.long_writes);
  if (!long_run.ok) return Fail("the long run failed", long_run.out);
  const long lines = static_cast<long>(std::count(long_run.out.begin(), long_run.out.end(), '\n'));
  rss_kb = std::max(rss_kb, long_run.max_rss_kb);
  rss_mb_runs.push_back(static_cast<double>(long_run.max_rss_kb) / 1024);

  const double ratio = Median(vs_plain);
  const double rss_mb = static_cast<double>(rss_kb) / 1024;
  std::printf("\nmedians over %d rounds of %ld writes:\n", s.rounds, s.writes);
  std::printf("  probe write loop         %8.2f us per write (CPU %.2f us)\n", Median(probe_us),
              Median(probe_cpu_us));
  std::printf("  plain blocking loop      %8.2f us per write (CPU %.2f us)\n", Median(plain_us),
              Median(plain_cpu_us));
  std::printf("  plain loop, poll first   %8.2f us per write\n", Median(polled_us));
  std::printf("  redis-benchmark -c 1     %8.2f us per write\n", Median(bench_us));
  std::printf("  probe / plain            %8.3f   (goal at most 1.02: %s)\n", ratio,
              Verdict(ratio <= 1.02));
  std::printf("      rounds' ratios: %s\n", Spread(vs_plain, "%.3f").c_str());
  std::printf("  probe / plain, poll first %7.3f\n", Median(vs_polled));
  std::printf("  probe / redis-benchmark  %8.3f\n", Median(vs_bench));
  const double startup = Median(startup_ms);
  std::printf(
      "  start-up to the end of the ping (-m 0, exit included) %.2f ms (goal at most 5 ms: %s)\n",
      startup, Verdict(startup <= 5));
  std::printf("      rounds: %s ms\n", Spread(startup_ms, "%.2f").c_str());
  std::printf("  start-up and first write (-m 1, exit included)        %.2f ms\n",
              Median(first_ms));
  std::printf(
      "long run: %ld writes in %.1f s, %ld lines; peak RSS %.2f MB (goal at most 3 MB: %s)\n",
      s.long_writes, long_run.seconds, lines, rss_mb, Verdict(rss_mb <= 3));
  std::printf("      peak RSS of every run: %s MB\n", Spread(rss_mb_runs, "%.2f").c_str());
  return 0;
}
