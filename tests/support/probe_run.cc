#include "tests/support/probe_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <regex>

namespace testing_support {

namespace {

using namespace std::chrono_literals;

void CloseBoth(int fds[2]) {
  for (int i = 0; i < 2; ++i)
    if (fds[i] >= 0) ::close(fds[i]);
}

}  // namespace

bool IsReadTimeoutLine(std::string_view line) {
  static const std::regex kLine(R"((read tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: )?i/o timeout)");
  return std::regex_match(line.begin(), line.end(), kLine);
}

WithoutReadTimeouts::WithoutReadTimeouts(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    const std::string_view whole = end == std::string_view::npos ? text : text.substr(0, end + 1);
    if (end != std::string_view::npos && IsReadTimeoutLine(line)) {
      ++read_timeouts;
    } else {
      rest.append(whole);
    }
    text.remove_prefix(whole.size());
  }
}

ProbeRun::ProbeRun(const std::vector<std::string>& args) {
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    CloseBoth(out);
    CloseBoth(err);
    return;
  }
  // Everything the child needs is built before fork: after it, only calls
  // that are safe in a copy of a threaded process.
  std::vector<std::string> strings = {ProbePath()};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  start_ = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    CloseBoth(out);
    CloseBoth(err);
    return;
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    if (int null = ::open("/dev/null", O_RDONLY); null >= 0) ::dup2(null, STDIN_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = pid;
  ::close(out[1]);
  ::close(err[1]);
  out_.fd = out[0];
  err_.fd = err[0];
  reader_ = std::thread([this] { Drain(); });
}

ProbeRun::~ProbeRun() {
  if (started() && !reaped_) Reap(true);
  if (reader_.joinable()) reader_.join();
}

void ProbeRun::Drain() {
  Stream* streams[2] = {&out_, &err_};
  while (out_.fd >= 0 || err_.fd >= 0) {
    pollfd p[2];
    for (int i = 0; i < 2; ++i) p[i] = {streams[i]->fd, POLLIN, 0};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      Stream& s = *streams[i];
      if (s.fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = ::read(s.fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(mutex_);
      if (got <= 0) {
        ::close(s.fd);
        s.fd = -1;
        continue;
      }
      s.all.append(buf, static_cast<std::size_t>(got));
      s.partial.append(buf, static_cast<std::size_t>(got));
      for (std::size_t end; (end = s.partial.find('\n')) != std::string::npos;) {
        s.lines.push_back({now, s.partial.substr(0, end)});
        s.partial.erase(0, end + 1);
      }
    }
  }
  for (Stream* s : streams)
    if (s->fd >= 0) ::close(s->fd);
}

void ProbeRun::Reap(bool kill_first) {
  if (kill_first) ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

Outcome ProbeRun::Wait(std::chrono::milliseconds timeout) {
  Outcome result;
  if (!started() || reaped_) return result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    pid_t done = ::waitpid(pid_, &status_, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      break;
    }
    if (done < 0 && errno != EINTR) {
      reaped_ = true;  // nothing left to wait for
      status_ = 0;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      Reap(true);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (reader_.joinable()) reader_.join();
  if (WIFEXITED(status_)) result.exit_status = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) result.signal = WTERMSIG(status_);
  std::lock_guard lock(mutex_);
  result.out = out_.all;
  result.err = err_.all;
  return result;
}

std::vector<TimedLine> ProbeRun::OutLines() const {
  std::lock_guard lock(mutex_);
  return out_.lines;
}

std::vector<TimedLine> ProbeRun::ErrLines() const {
  std::lock_guard lock(mutex_);
  return err_.lines;
}

std::string ProbeRun::Cmdline() const {
  if (!started() || reaped_) return "";
  std::ifstream in("/proc/" + std::to_string(pid_) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

}  // namespace testing_support
