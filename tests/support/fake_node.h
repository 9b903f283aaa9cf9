#pragma once

// A scriptable stand-in for one Redis node, for tests of the client's wire
// behaviour. It listens on 127.0.0.1 (ephemeral port) or on a Unix-domain
// socket in a private temp directory, and serves every connection from one
// poll loop on a thread of its own.
//
// Requests are read as RESP arrays of bulk strings, pipelined or split across
// reads. Anything else (an inline command, a bad length) makes it close that
// connection. Replies are scripted per command name, compared without regard
// to case; unscripted commands get the default action ("+OK\r\n" unless set).
//
// Replies on one connection leave in the order of their commands: a delayed
// reply holds back those behind it.
//
//   FakeNode node;
//   node.Script("ping", Action::Send("+PONG\r\n"));
//   node.ScriptSequence("set", {Action::Send("-MOVED 1 127.0.0.1:7001\r\n")},
//                       Action::Send("+OK\r\n"));
//   node.Script("get", Action::Send("$1\r\nx\r\n").Delayed(5ms).ThenClose());
//   ... connect to node.Port() ...
//   ASSERT_TRUE(node.WaitForCommands("set", 2, 1s));
//   EXPECT_EQ(node.Received(0), "*1\r\n$4\r\nping\r\n...");
//
// Handlers run on the node's thread with no lock of the node held, so they may
// call any other node (and this node's Port/Address), but must not wait on
// this node's Wait* functions, and must not throw.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

// One request: the command name first, as sent.
using Command = std::vector<std::string>;

// What the node does for one command.
struct Action {
  enum class End {
    kKeepOpen,  // go on serving the connection
    kClose,     // after the reply (or none), close: the peer reads end of stream
    kReset,     // after the reply (or none), close with RST (SO_LINGER 0)
    kMute,      // after the reply (or none), never send anything again; stay open
  };

  std::string reply;  // raw bytes, sent as given (so malformed replies are possible)
  std::chrono::microseconds delay{0};  // from the command's arrival to the reply
  End end = End::kKeepOpen;
  // Further parts of the reply, each sent this long after the part before.
  std::vector<std::pair<std::chrono::microseconds, std::string>> later;
  // After the reply, these bytes over and over, as fast as the peer takes
  // them, for stream_for; then the connection closes (pending bytes dropped).
  std::string stream;
  std::chrono::milliseconds stream_for{0};

  static Action Send(std::string bytes) {
    Action a;
    a.reply = std::move(bytes);
    return a;
  }
  static Action Close() { return Ending(End::kClose); }
  static Action Reset() { return Ending(End::kReset); }
  static Action Mute() { return Ending(End::kMute); }

  Action Delayed(std::chrono::microseconds d) const;
  Action ThenClose() const;
  Action ThenReset() const;
  Action ThenMute() const;
  Action ThenSend(std::string bytes, std::chrono::microseconds after) const;
  // Never answers another command on the connection.
  Action ThenStream(std::string chunk, std::chrono::milliseconds for_at_most) const;

 private:
  static Action Ending(End end) {
    Action a;
    a.end = end;
    return a;
  }
};

// The node's view of one connection, handed to handlers. `commands` holds
// every command parsed on it so far, the current one last.
struct ConnectionInfo {
  size_t index = 0;  // accept order, from 0
  std::vector<Command> commands;
  std::map<std::string, std::string> state;  // free for handlers, per connection
};

using Handler = std::function<Action(const Command&, ConnectionInfo&)>;

// What a test can read back about one connection.
struct ConnectionRecord {
  std::string received;  // every byte read, in order
  std::vector<Command> commands;
  bool closed = false;  // by either side
};

class FakeNode {
 public:
  struct Options {
    bool unix_socket = false;
  };

  FakeNode() : FakeNode(Options{}) {}
  explicit FakeNode(Options options);  // throws std::runtime_error if it cannot listen
  ~FakeNode();                         // stops the loop, closes every socket

  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;

  int Port() const { return port_; }  // 0 on a Unix socket
  // "127.0.0.1:<port>", or the socket path.
  std::string Address() const;

  // Scripts replace each other per name; the newest one for a name wins.
  void Script(std::string_view name, Action action);
  // Each command of that name takes the next action of `actions` (shared by
  // all connections); once they are used up, `then`, or the last one again.
  void ScriptSequence(std::string_view name, std::vector<Action> actions,
                      std::optional<Action> then = std::nullopt);
  void ScriptHandler(std::string_view name, Handler handler);
  void SetDefault(Action action);

  // Return once the loop has done it. While not listening, dials are refused;
  // open connections carry on. StartListening binds the same port (or path).
  void StopListening();
  void StartListening();
  void CloseAll();  // every open connection, with FIN; pending replies dropped
  void ResetAll();  // likewise with RST

  std::vector<ConnectionRecord> Connections() const;
  size_t ConnectionCount() const;
  std::string Received(size_t index) const;  // "" for an unknown index
  std::vector<Command> Commands(size_t index) const;
  // Commands of that name on every connection, in arrival order.
  std::vector<Command> CommandsNamed(std::string_view name) const;

  // Each returns whether the condition held before the timeout.
  bool WaitForConnections(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForCommands(std::string_view name, size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForClosed(size_t index, std::chrono::milliseconds timeout) const;

 private:
  struct Script_;
  struct Loop;

  Action Decide(const Command& command, ConnectionInfo& info);

  void RunOnLoop(std::function<void()> task);

  int port_ = 0;
  std::string dir_;  // the Unix socket's temp directory
  std::string path_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<Script_>> scripts_;  // by lower-case name
  Action default_ = Action::Send("+OK\r\n");
  std::vector<ConnectionRecord> records_;
  std::map<std::string, std::vector<Command>> by_name_;  // lower-case name

  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace testing_support
