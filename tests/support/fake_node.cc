/*
 * Serves scripted replies to RESP requests from a single poll loop on its own thread. Bytes go
 * from ReadFrom through ParseRequest to Decide, which picks an Action; its parts wait as Pending
 * entries until Fire moves them to the output and Flush sends them. Sockets and connection state
 * belong to the loop thread, so other threads change them by handing a function to RunOnLoop,
 * which blocks until it has run. Scripts and the records that tests read are shared between
 * threads under mu_, and changed_ wakes the Wait functions. Tasks and the stop flag have their own
 * mutex, task_mu.
 */
#include "tests/support/fake_node.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <stdexcept>

namespace testing_support {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Bounds, so a runaway client cannot make the node eat the machine.
constexpr size_t kMaxOpenConnections = 256;
// Counts only the bytes of a request still incomplete, since ReadFrom drops the parsed ones before
// it checks.
constexpr size_t kMaxUnparsedBytes = size_t{64} << 20;
constexpr long long kMaxArgs = 1 << 20;

// Folds ASCII letters only, whatever the locale; scripts_ and by_name_ are both keyed by the
// result.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Reads errno, so nothing that could change it may run between the failed call and this one.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("fake node: " + what + ": " + std::strerror(errno));
}

void CloseFd(int fd) {
  // A close interrupted by a signal has still released the descriptor on Linux.
  if (fd >= 0) ::close(fd);
}

// Reads "<prefix><integer>\r\n" at `pos`. Returns the position after it, 0 when
// more bytes are needed, or -1 for bytes that cannot be a request.
ptrdiff_t ReadCount(std::string_view buf, size_t pos, char prefix, long long* value) {
  if (pos >= buf.size()) return 0;
  if (buf[pos] != prefix) return -1;
  size_t end = buf.find("\r\n", pos + 1);
  // A count line is short, so more than 32 bytes without a line end are malformed, not incomplete.
  if (end == std::string_view::npos) return buf.size() - pos > 32 ? -1 : 0;
  std::string_view digits = buf.substr(pos + 1, end - pos - 1);
  bool negative = !digits.empty() && digits[0] == '-';
  if (negative) digits.remove_prefix(1);
  // Eighteen digits always fit a long long, so the sum below cannot overflow.
  if (digits.empty() || digits.size() > 18) return -1;
  long long v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  *value = negative ? -v : v;
  return static_cast<ptrdiff_t>(end + 2);
}

// One request from the front of `buf`: bytes consumed (> 0), 0 for "need
// more", -1 for a malformed request. An empty or null array yields no args.
ptrdiff_t ParseRequest(std::string_view buf, Command* args) {
  // Example: in "*1\r\n$4\r\nping\r\n" the array header ends at 4 and the length line at 8; the
  // body needs 8 + 4 + 2 = 14 bytes, and 14 is returned. With 13 bytes the result is 0, and the
  // caller parses again from the start of the request once more has arrived.
  long long count = 0;
  ptrdiff_t pos = ReadCount(buf, 0, '*', &count);
  if (pos <= 0) return pos;
  // A count of -1 is the null array; like 0 it skips the loop and leaves args empty.
  if (count > kMaxArgs || count < -1) return -1;
  args->clear();
  for (long long i = 0; i < count; ++i) {
    long long len = 0;
    ptrdiff_t next = ReadCount(buf, static_cast<size_t>(pos), '$', &len);
    if (next <= 0) return next;
    if (len < 0) return -1;
    size_t start = static_cast<size_t>(next);
    // The 2 is for the line end after the body, which must have arrived too before the argument is
    // taken.
    if (buf.size() < start + static_cast<size_t>(len) + 2) return 0;
    if (buf.substr(start + static_cast<size_t>(len), 2) != "\r\n") return -1;
    args->emplace_back(buf.substr(start, static_cast<size_t>(len)));
    pos = static_cast<ptrdiff_t>(start + static_cast<size_t>(len) + 2);
  }
  return pos;
}

}  // namespace

// This and the Then functions change a copy, so a shared Action can serve as the base of several
// scripts.
Action Action::Delayed(std::chrono::microseconds d) const {
  Action a = *this;
  a.delay = d;
  return a;
}
Action Action::ThenClose() const {
  Action a = *this;
  a.end = End::kClose;
  return a;
}
Action Action::ThenReset() const {
  Action a = *this;
  a.end = End::kReset;
  return a;
}
Action Action::ThenMute() const {
  Action a = *this;
  a.end = End::kMute;
  return a;
}

// Delays add up: two parts added with 5 ms each leave 5 ms and 10 ms after the first reply. The
// end and the stream still come with the last part.
Action Action::ThenSend(std::string bytes, std::chrono::microseconds after) const {
  Action a = *this;
  a.later.emplace_back(after, std::move(bytes));
  return a;
}
// Setting kClose makes ReadFrom stop answering at once, while Fire holds the close back until the
// stream is over.
Action Action::ThenStream(std::string chunk, std::chrono::milliseconds for_at_most) const {
  Action a = *this;
  a.stream = std::move(chunk);
  a.stream_for = for_at_most;
  a.end = End::kClose;
  return a;
}

// Either handler is set, or actions and then are used. The position next is shared by all
// connections and changes under mu_.
struct FakeNode::Script_ {
  std::vector<Action> actions;  // one for a fixed reply
  std::optional<Action> then;
  size_t next = 0;
  Handler handler;
};

// Once the thread runs, conns and the listening socket are touched only on it, until the
// destructor has joined it. The task queue and stopping are guarded by task_mu.
struct FakeNode::Loop {
  // One part of a reply with the time it may leave. Due times within a connection never decrease,
  // so the front entry is the next one.
  struct Pending {
    SteadyClock::time_point due;
    std::string bytes;
    Action::End end;
    std::string stream;
    std::chrono::milliseconds stream_for{0};
  };
  struct Conn {
    int fd = -1;
    ConnectionInfo info;
    std::string in;
    std::string out;
    std::deque<Pending> pending;
    // Due time of the last part queued; later replies are not scheduled before it, which keeps
    // them in command order.
    SteadyClock::time_point last_due{};
    bool answering = true;  // false once an action ended the conversation
    bool read_eof = false;
    bool close_after_flush = false;
    std::string stream;  // while not empty, refills `out` until stream_until
    SteadyClock::time_point stream_until{};
  };
  // Lives on the stack of the thread waiting in RunOnLoop; the queue holds only a pointer to it.
  struct Task {
    std::function<void()> fn;
    bool done = false;
  };

  explicit Loop(FakeNode& n) : node(n) {}

  FakeNode& node;
  int listen_fd = -1;
  int wake_fd = -1;
  std::vector<std::unique_ptr<Conn>> conns;

  std::mutex task_mu;
  std::condition_variable task_done;
  std::deque<Task*> tasks;
  bool stopping = false;

  void StartListeningNow();
  void CloseConn(Conn& c, bool reset);
  void Accept();
  void ReadFrom(Conn& c);
  void Flush(Conn& c);
  void Fire(Conn& c, SteadyClock::time_point now);
  void Run();

  // Makes the eventfd readable, which ends a ppoll that may have no timeout. The signal persists,
  // so a wake sent before ppoll starts is not lost.
  void Wake() {
    uint64_t one = 1;
    while (::write(wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
};

FakeNode::FakeNode(Options options) : loop_(std::make_unique<Loop>(*this)) {
  if (options.unix_socket) {
    std::string templ = (std::filesystem::temp_directory_path() / "fake-node-XXXXXX").string();
    if (!::mkdtemp(templ.data())) Fail("mkdtemp");
    dir_ = templ;
    path_ = dir_ + "/node.sock";
  }
  loop_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (loop_->wake_fd < 0) Fail("eventfd");
  // Listening starts before the thread does, so the port is known and dials succeed as soon as the
  // constructor returns.
  loop_->StartListeningNow();
  thread_ = std::thread([this] { loop_->Run(); });
}

FakeNode::~FakeNode() {
  {
    // The flag must be set before the wake, or the loop could wake, see nothing to do and sleep
    // again. Descriptors are closed only after the join, when the loop can no longer use them.
    std::lock_guard lock(loop_->task_mu);
    loop_->stopping = true;
  }
  loop_->Wake();
  thread_.join();
  for (auto& c : loop_->conns) CloseFd(c->fd);
  CloseFd(loop_->listen_fd);
  CloseFd(loop_->wake_fd);
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::string FakeNode::Address() const {
  return path_.empty() ? "127.0.0.1:" + std::to_string(port_) : path_;
}

// Replaces the whole entry, so a sequence scripted again starts from its first action.
void FakeNode::Script(std::string_view name, Action action) {
  auto s = std::make_shared<Script_>();
  s->actions.push_back(std::move(action));
  std::lock_guard lock(mu_);
  scripts_[Lower(name)] = std::move(s);
}

void FakeNode::ScriptSequence(std::string_view name, std::vector<Action> actions,
                              std::optional<Action> then) {
  // Decide falls back to the last action when there is no then, so one of the two must exist. With
  // actions A, B and then C the replies are A, B, C, C; without then they are A, B, B.
  if (actions.empty() && !then) throw std::invalid_argument("fake node: empty sequence");
  auto s = std::make_shared<Script_>();
  s->actions = std::move(actions);
  s->then = std::move(then);
  std::lock_guard lock(mu_);
  scripts_[Lower(name)] = std::move(s);
}

void FakeNode::ScriptHandler(std::string_view name, Handler handler) {
  auto s = std::make_shared<Script_>();
  s->handler = std::move(handler);
  std::lock_guard lock(mu_);
  scripts_[Lower(name)] = std::move(s);
}

void FakeNode::SetDefault(Action action) {
  std::lock_guard lock(mu_);
  default_ = std::move(action);
}

// Needs a non-empty command; ReadFrom skips the empty ones.
Action FakeNode::Decide(const Command& command, ConnectionInfo& info) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    auto it = scripts_.find(Lower(command[0]));
    if (it == scripts_.end()) return default_;
    Script_& s = *it->second;
    if (!s.handler) {
      if (s.next < s.actions.size()) return s.actions[s.next++];
      return s.then ? *s.then : s.actions.back();
    }
    // The copy keeps the handler alive if another thread replaces the script while it runs.
    handler = s.handler;
  }
  // Unlocked, so a handler may consult this node or others.
  return handler(command, info);
}

void FakeNode::StopListening() {
  RunOnLoop([this] {
    // Dials the kernel already completed are open connections to the peer.
    loop_->Accept();
    CloseFd(loop_->listen_fd);
    loop_->listen_fd = -1;
  });
}

void FakeNode::StartListening() {
  RunOnLoop([this] {
    if (loop_->listen_fd < 0) loop_->StartListeningNow();
  });
}

void FakeNode::CloseAll() {
  RunOnLoop([this] {
    // CloseConn only marks the entry with fd -1 and Run erases it later, so this iteration stays
    // valid.
    for (auto& c : loop_->conns) loop_->CloseConn(*c, false);
  });
}

void FakeNode::ResetAll() {
  RunOnLoop([this] {
    for (auto& c : loop_->conns) loop_->CloseConn(*c, true);
  });
}

std::vector<ConnectionRecord> FakeNode::Connections() const {
  std::lock_guard lock(mu_);
  return records_;
}

size_t FakeNode::ConnectionCount() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

std::string FakeNode::Received(size_t index) const {
  std::lock_guard lock(mu_);
  return index < records_.size() ? records_[index].received : std::string();
}

std::vector<Command> FakeNode::Commands(size_t index) const {
  std::lock_guard lock(mu_);
  return index < records_.size() ? records_[index].commands : std::vector<Command>();
}

std::vector<Command> FakeNode::CommandsNamed(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = by_name_.find(Lower(name));
  return it == by_name_.end() ? std::vector<Command>() : it->second;
}

// Records are never removed, so closed connections count as well.
bool FakeNode::WaitForConnections(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return records_.size() >= n; });
}

bool FakeNode::WaitForCommands(std::string_view name, size_t n,
                               std::chrono::milliseconds timeout) const {
  std::string key = Lower(name);
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    auto it = by_name_.find(key);
    return it != by_name_.end() && it->second.size() >= n;
  });
}

// An index not accepted yet is no error: the wait goes on until that connection has both appeared
// and closed.
bool FakeNode::WaitForClosed(size_t index, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout,
                           [&] { return index < records_.size() && records_[index].closed; });
}

void FakeNode::RunOnLoop(std::function<void()> fn) {
  // The loop thread would otherwise wait for a task that only it can run.
  if (std::this_thread::get_id() == thread_.get_id()) {
    fn();  // from a handler
    return;
  }
  Loop::Task task{std::move(fn)};
  // The lock is held from queueing until wait releases it, so the loop cannot finish the task
  // before this thread is waiting.
  std::unique_lock lock(loop_->task_mu);
  loop_->tasks.push_back(&task);
  loop_->Wake();
  loop_->task_done.wait(lock, [&] { return task.done; });
}

void FakeNode::Loop::StartListeningNow() {
  int fd = -1;
  if (node.path_.empty()) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) Fail("socket");
    int on = 1;
    // Lets the same port be bound again while connections accepted before StopListening still use
    // it.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) Fail("SO_REUSEADDR");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(node.port_));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
      CloseFd(fd);
      Fail("bind 127.0.0.1:" + std::to_string(node.port_));
    }
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) Fail("getsockname");
    // The first bind asks for port 0 and the kernel picks one; keeping it makes later calls bind
    // the same port.
    if (node.port_ == 0) node.port_ = ntohs(addr.sin_port);  // set once, before the thread runs
  } else {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) Fail("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equality is refused too, because the terminating zero needs a byte.
    if (node.path_.size() >= sizeof addr.sun_path)
      throw std::runtime_error("fake node: path too long");
    // The unlink after the copy removes the socket file of an earlier listen: closing the
    // descriptor leaves it behind, and bind would fail with EADDRINUSE.
    std::memcpy(addr.sun_path, node.path_.c_str(), node.path_.size() + 1);
    ::unlink(node.path_.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
      CloseFd(fd);
      Fail("bind " + node.path_);
    }
  }
  if (::listen(fd, 128) < 0) {
    CloseFd(fd);
    Fail("listen");
  }
  listen_fd = fd;
}

void FakeNode::Loop::CloseConn(Conn& c, bool reset) {
  // A negative fd means already closed, so calling this twice is harmless.
  if (c.fd < 0) return;
  if (reset) {
    // Lingering with a zero timeout makes close drop unsent data and send RST on TCP.
    linger l{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else {
    // Unread input would make the kernel send RST instead of FIN.
    char buf[65536];
    // At most 64 reads of 64 KiB, 4 MiB in all, so a peer that keeps sending cannot hold the loop
    // here. These bytes are added to received but not parsed as commands.
    for (int reads = 0; reads < 64;) {
      ssize_t got = ::read(c.fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      ++reads;
      std::lock_guard lock(node.mu_);
      node.records_[c.info.index].received.append(buf, static_cast<size_t>(got));
    }
  }
  CloseFd(c.fd);
  c.fd = -1;
  std::lock_guard lock(node.mu_);
  node.records_[c.info.index].closed = true;
  node.changed_.notify_all();
}

void FakeNode::Loop::Accept() {
  while (listen_fd >= 0) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN, or a transient shortage: poll will tell again
    }
    // Over the limit the dial is accepted and closed at once, and it gets no record.
    if (conns.size() >= kMaxOpenConnections) {
      CloseFd(fd);
      continue;
    }
    auto c = std::make_unique<Loop::Conn>();
    c->fd = fd;
    {
      std::lock_guard lock(node.mu_);
      // The index is the position in records_, which only grows, so it stays valid after the
      // connection is gone.
      c->info.index = node.records_.size();
      node.records_.emplace_back();
      node.changed_.notify_all();
    }
    conns.push_back(std::move(c));
  }
}

void FakeNode::Loop::ReadFrom(Conn& c) {
  char buf[65536];
  // One read per call keeps connections taking turns; ppoll reports whatever is left again.
  ssize_t got = ::read(c.fd, buf, sizeof buf);
  if (got < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return;
    CloseConn(c, false);
    return;
  }
  if (got == 0) {
    // The peer may have closed only its sending side, so replies still pending go out before Fire
    // closes the connection.
    c.read_eof = true;
    return;
  }
  // One arrival time for every command of this read, so time spent parsing or in a handler does
  // not add to the delays.
  auto now = SteadyClock::now();
  std::string_view bytes(buf, static_cast<size_t>(got));
  c.in.append(bytes);
  {
    std::lock_guard lock(node.mu_);
    node.records_[c.info.index].received.append(bytes);
    node.changed_.notify_all();
  }
  // Parsed bytes are counted here and erased once after the loop, rather than shifting the buffer
  // for each pipelined request.
  size_t used = 0;
  while (true) {
    Command args;
    ptrdiff_t n = ParseRequest(std::string_view(c.in).substr(used), &args);
    if (n < 0) {
      CloseConn(c, false);
      return;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (args.empty()) continue;
    {
      // Recorded before Decide, so a handler that looks at the node already finds its own command
      // there.
      std::lock_guard lock(node.mu_);
      node.records_[c.info.index].commands.push_back(args);
      node.by_name_[Lower(args[0])].push_back(args);
      node.changed_.notify_all();
    }
    c.info.commands.push_back(args);
    // After an ending action commands are still read and recorded, but get no reply.
    if (!c.answering) continue;
    Action a = node.Decide(args, c.info);
    // Example: if the first command is delayed by 10 ms and the second not at all, both are due at
    // 10 ms.
    auto due = std::max(now + a.delay, c.last_due);
    const Action::End end = a.end;
    // The end and the stream come with the last part.
    for (auto& [after, bytes] : a.later) {
      // Each round queues the current part and moves the next one into a.reply. A reply "a" with a
      // later part "b" after 5 ms queues "a" at due and "b" at due + 5 ms.
      c.pending.push_back({due, std::move(a.reply), Action::End::kKeepOpen, {}, {}});
      due += after;
      a.reply = std::move(bytes);
    }
    c.last_due = due;
    c.pending.push_back({due, std::move(a.reply), end, std::move(a.stream), a.stream_for});
    if (end != Action::End::kKeepOpen) c.answering = false;
  }
  c.in.erase(0, used);
  if (c.in.size() > kMaxUnparsedBytes) CloseConn(c, false);
}

// Sends until the socket is full; the rest stays in out and Run asks for POLLOUT. An error closes
// the connection, so callers must check fd afterwards.
void FakeNode::Loop::Flush(Conn& c) {
  constexpr size_t kStreamBatch = 256 * 1024;
  // One batch of a stream per call, so that a fast reader cannot keep the
  // loop here past the stream's end.
  bool refilled = false;
  for (;;) {
    if (c.out.empty()) {
      if (c.stream.empty() || refilled) return;
      if (SteadyClock::now() >= c.stream_until) {
        c.stream.clear();
        return;
      }
      while (c.out.size() < kStreamBatch) c.out += c.stream;
      refilled = true;
    }
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and by
    // default end the process.
    ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      CloseConn(c, false);
      return;
    }
    c.out.erase(0, static_cast<size_t>(n));
  }
}

// Moves due replies to the output and carries out the ends they ask for.
void FakeNode::Loop::Fire(Conn& c, SteadyClock::time_point now) {
  // Unsent bytes go too, because a peer that has stopped reading would otherwise keep out
  // non-empty and put off the close.
  if (!c.stream.empty() && now >= c.stream_until) {
    c.stream.clear();
    c.out.clear();
  }
  // The fd is tested each round because a reset inside the loop closes the connection.
  while (c.fd >= 0 && !c.pending.empty() && c.pending.front().due <= now) {
    Pending p = std::move(c.pending.front());
    c.pending.pop_front();
    c.out += p.bytes;
    if (!p.stream.empty()) {
      c.stream = std::move(p.stream);
      c.stream_until = now + p.stream_for;
    }
    switch (p.end) {
      case Action::End::kKeepOpen:
      // Muting needs nothing here: ReadFrom has already stopped answering.
      case Action::End::kMute:
        break;
      case Action::End::kClose:
        c.close_after_flush = true;
        break;
      case Action::End::kReset:
        // A single try to send what the socket takes; whatever is left is dropped by the reset.
        Flush(c);
        CloseConn(c, true);
        break;
    }
  }
  if (c.fd < 0) return;
  Flush(c);
  // A close waits until the output and the stream are both finished.
  if (c.fd < 0 || !c.out.empty() || !c.stream.empty()) return;
  if (c.close_after_flush || (c.read_eof && c.pending.empty())) CloseConn(c, false);
}

// Each round runs tasks, fires due replies, erases closed connections, builds the poll list,
// waits, and then handles events. The events rely on that order, because poll entries are matched
// to conns by position.
void FakeNode::Loop::Run() {
  Loop& l = *this;
  std::vector<pollfd> fds;
  while (true) {
    {
      std::unique_lock lock(l.task_mu);
      if (l.stopping) return;
      bool ran = false;
      while (!l.tasks.empty()) {
        Task* t = l.tasks.front();
        l.tasks.pop_front();
        // Unlocked while the function runs, so other threads can queue tasks meanwhile.
        lock.unlock();
        t->fn();
        lock.lock();
        // Must be the last use of t: once the lock is released its owner may return and the Task
        // is gone.
        t->done = true;
        ran = true;
      }
      if (ran) l.task_done.notify_all();
    }

    auto now = SteadyClock::now();
    std::optional<SteadyClock::time_point> next_due;
    for (auto& c : l.conns) {
      Fire(*c, now);
      if (c->fd >= 0 && !c->pending.empty()) {
        auto due = c->pending.front().due;
        if (!next_due || due < *next_due) next_due = due;
      }
      // A peer that stops reading must not hold a stream open past its end.
      if (c->fd >= 0 && !c->stream.empty() && (!next_due || c->stream_until < *next_due)) {
        next_due = c->stream_until;
      }
    }
    std::erase_if(l.conns, [](const auto& c) { return c->fd < 0; });

    fds.clear();
    fds.push_back({l.wake_fd, POLLIN, 0});
    if (l.listen_fd >= 0) fds.push_back({l.listen_fd, POLLIN, 0});
    size_t first_conn = fds.size();
    for (auto& c : l.conns) {
      short events = 0;
      // End of stream stays readable for good, so asking for POLLIN after it would make ppoll
      // return at once every round.
      if (!c->read_eof) events |= POLLIN;
      if (!c->out.empty() || !c->stream.empty()) events |= POLLOUT;
      fds.push_back({c->fd, events, 0});
    }

    timespec ts{};
    // With nothing due the null timeout sleeps until a socket or the eventfd is ready.
    timespec* timeout = nullptr;
    if (next_due) {
      // A reply already overdue gives a zero wait instead of a negative one.
      auto left = std::max(*next_due - now, SteadyClock::duration::zero());
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      timeout = &ts;
    }
    // ppoll takes nanoseconds; the millisecond timeout of poll is too coarse for delays given in
    // microseconds.
    int n = ::ppoll(fds.data(), fds.size(), timeout, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("fake node: ppoll");
      std::abort();
    }
    if (fds[0].revents & POLLIN) {
      // Reading resets the eventfd counter to zero; otherwise the next ppoll would return at once.
      uint64_t count;
      while (::read(l.wake_fd, &count, sizeof count) < 0 && errno == EINTR) {
      }
    }
    // first_conn is 2 only if the listening socket was put in at index 1; otherwise that slot
    // belongs to a connection or does not exist.
    if (first_conn == 2 && (fds[1].revents & POLLIN)) Accept();
    // Accept may have appended connections that have no poll entry yet.
    for (size_t i = first_conn; i < fds.size(); ++i) {
      Conn& c = *l.conns[i - first_conn];
      short ev = fds[i].revents;
      // An event handled earlier in this pass can have closed this connection, for instance a
      // handler calling CloseAll.
      if (c.fd < 0 || ev == 0) continue;
      if (ev & (POLLIN | POLLHUP | POLLERR)) ReadFrom(c);
      if (c.fd >= 0 && (ev & POLLOUT)) Flush(c);
      // Both directions gone: nothing more can be read or written.
      if (c.fd >= 0 && c.read_eof && (ev & (POLLHUP | POLLERR))) CloseConn(c, false);
    }
  }
}

}  // namespace testing_support
