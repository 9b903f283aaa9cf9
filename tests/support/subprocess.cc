#include "tests/support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "base/unique_fd.h"

namespace testing_support {

namespace {

// Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int PidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
void PidfdSignal(int pidfd, int signal) {
  ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
}

bool MakePipe(base::UniqueFd& read_end, base::UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

// The child's side of the fork: only calls that are safe in a copy of a
// threaded process, on what was built before it.
[[noreturn]] void BecomeChild(const RunOptions& options, int out, int err, char* const* argv,
                              char* const* envp) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
  for (int s : options.ignored_signals) signal(s, SIG_IGN);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  if (int null = ::open("/dev/null", O_RDONLY); null >= 0) ::dup2(null, STDIN_FILENO);
  if (!options.netns.empty()) {
    const int ns = ::open(options.netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(126);
  }
  for (int fd : options.closed_fds) ::close(fd);
  if (options.body) {
    options.body();
    ::_exit(0);
  }
  ::execvpe(options.program.empty() ? argv[0] : options.program.c_str(), argv, envp);
  ::_exit(127);
}

}  // namespace

struct Subprocess::State {
  struct Stream {
    base::UniqueFd fd;
    std::string all;
    std::string partial;
    std::vector<TimedLine> lines;
  };

  void Drain();
  void Reap();  // on the reader only
  bool Done() const { return reaped && !out.fd && !err.fd; }
  // Ends the reading once the child is gone; a grandchild may hold the pipes.
  void StopReading();

  pid_t pid = -1;
  base::UniqueFd pidfd;
  base::UniqueFd wake_read, wake_write;
  std::chrono::steady_clock::time_point start;
  std::string failure;

  mutable std::mutex mutex;
  std::condition_variable changed;
  Stream out, err;
  bool reaped = false;
  int status = 0;
  rusage usage{};
  std::chrono::steady_clock::time_point end;
  std::thread reader;
};

void Subprocess::State::Drain() {
  Stream* streams[2] = {&out, &err};
  for (;;) {
    pollfd p[4];  // the two streams, the child's end, the stop; -1 is passed over
    {
      std::lock_guard lock(mutex);
      if (Done()) break;
      p[0] = {out.fd.get(), POLLIN, 0};
      p[1] = {err.fd.get(), POLLIN, 0};
      p[2] = {reaped ? -1 : pidfd.get(), POLLIN, 0};
      p[3] = {wake_read.get(), POLLIN, 0};
    }
    const int ready = ::poll(p, 4, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || p[3].revents != 0) break;
    if (p[2].revents != 0) Reap();
    for (int i = 0; i < 2; ++i) {
      Stream& s = *streams[i];
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t got = ::read(s.fd.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(mutex);
      if (got <= 0) {
        s.fd.reset();
        continue;
      }
      s.all.append(buf, static_cast<std::size_t>(got));
      s.partial.append(buf, static_cast<std::size_t>(got));
      for (std::size_t at; (at = s.partial.find('\n')) != std::string::npos;) {
        s.lines.push_back({now, s.partial.substr(0, at)});
        s.partial.erase(0, at + 1);
      }
    }
    changed.notify_all();
  }
  // Stopped only once reaped; a failed poll leaves the child to Wait's kill.
  if (!reaped) Reap();
  std::lock_guard lock(mutex);
  out.fd.reset();
  err.fd.reset();
  changed.notify_all();
}

void Subprocess::State::Reap() {
  int status_now = 0;
  rusage usage_now{};
  pid_t done;
  while ((done = ::wait4(pid, &status_now, 0, &usage_now)) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mutex);
  reaped = true;
  status = done == pid ? status_now : 0;
  usage = usage_now;
  end = std::chrono::steady_clock::now();
  changed.notify_all();
}

void Subprocess::State::StopReading() {
  const char stop = 's';
  while (::write(wake_write.get(), &stop, 1) < 0 && errno == EINTR) {
  }
}

Subprocess::Subprocess(const RunOptions& options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  base::UniqueFd out_write, err_write;
  if (!MakePipe(s.out.fd, out_write) || !MakePipe(s.err.fd, err_write) ||
      !MakePipe(s.wake_read, s.wake_write)) {
    s.failure = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (!options.env.contains(entry.substr(0, entry.find('=')))) env_strings.push_back(entry);
  }
  for (const auto& [name, value] : options.env)
    if (value) env_strings.push_back(name + "=" + *value);
  std::vector<char*> envp, argv;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  s.start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    s.failure = std::string("fork: ") + std::strerror(errno);
    return;
  }
  if (pid == 0) BecomeChild(options, out_write.get(), err_write.get(), argv.data(), envp.data());
  s.pid = pid;
  s.pidfd.reset(PidfdOpen(pid));
  if (!s.pidfd) {
    // Without it the end cannot be awaited; the destructor's reaping ends it.
    s.failure = std::string("pidfd_open: ") + std::strerror(errno);
    return;
  }
  out_write.reset();
  err_write.reset();
  if (options.close_stdout_early) s.out.fd.reset();
  s.reader = std::thread([&s] { s.Drain(); });
}

Subprocess::~Subprocess() {
  if (!state_ || state_->pid <= 0) return;
  State& s = *state_;
  if (s.reader.joinable()) {
    std::unique_lock lock(s.mutex);
    if (!s.reaped) PidfdSignal(s.pidfd.get(), SIGKILL);
    s.changed.wait(lock, [&] { return s.reaped; });
    lock.unlock();
    s.StopReading();
    s.reader.join();
  }
  if (!s.reaped) {
    ::kill(s.pid, SIGKILL);
    while (::waitpid(s.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

Subprocess::Subprocess(Subprocess&&) noexcept = default;
Subprocess& Subprocess::operator=(Subprocess&&) noexcept = default;

bool Subprocess::started() const {
  return state_->pid > 0 && state_->failure.empty();
}
bool Subprocess::ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->reaped;
}
void Subprocess::Signal(int signal) const {
  // The pidfd names this child even once its pid has been reused.
  if (started()) PidfdSignal(state_->pidfd.get(), signal);
}
pid_t Subprocess::pid() const {
  return state_->pid;
}
std::chrono::steady_clock::time_point Subprocess::start_time() const {
  return state_->start;
}

Outcome Subprocess::Wait(std::chrono::milliseconds timeout) {
  Outcome result;
  State& s = *state_;
  if (!started()) {
    result.err = s.failure;
    return result;
  }
  std::unique_lock lock(s.mutex);
  if (!s.changed.wait_for(lock, timeout, [&] { return s.Done(); })) {
    result.timed_out = true;
    if (!s.reaped) PidfdSignal(s.pidfd.get(), SIGKILL);
    // A killed child is reaped at once; pipes it passed on are read no more.
    s.changed.wait(lock, [&] { return s.reaped; });
    lock.unlock();
    s.StopReading();
    s.reader.join();
    lock.lock();
  }
  if (WIFEXITED(s.status)) result.exit_status = WEXITSTATUS(s.status);
  if (WIFSIGNALED(s.status)) result.signal = WTERMSIG(s.status);
  result.out = s.out.all;
  result.err = s.err.all;
  result.elapsed = s.end - s.start;
  result.usage = s.usage;
  return result;
}

std::vector<TimedLine> Subprocess::OutLines() const {
  std::lock_guard lock(state_->mutex);
  return state_->out.lines;
}

std::vector<TimedLine> Subprocess::ErrLines() const {
  std::lock_guard lock(state_->mutex);
  return state_->err.lines;
}

std::string Subprocess::Cmdline() const {
  {
    std::lock_guard lock(state_->mutex);
    if (!started() || state_->reaped) return "";
  }
  std::ifstream in("/proc/" + std::to_string(state_->pid) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

Outcome Run(const RunOptions& options) {
  Subprocess child(options);
  if (child.started() && options.on_start) options.on_start(child.pid());
  return child.Wait(options.timeout);
}

}  // namespace testing_support
