#pragma once

#include <initializer_list>
#include <string_view>

#include "base/result.h"
#include "probe/cluster/node_registry.h"
#include "probe/cluster/reply_reader.h"

namespace cluster {

using Args = std::initializer_list<std::string_view>;

// Errors that come with the reply itself, not from a spoiled stream.
inline bool IsReplyError(const base::Error& e) {
  return e.kind() == base::ErrorKind::kServer || e.kind() == base::ErrorKind::kNil;
}

// A connection stays usable after a reply, or an error reply other than
// READONLY (whose node no longer takes writes).
inline bool KeepsConnection(const base::Error& e) {
  return IsReplyError(e) && !e.IsReadOnly();
}

// A reader that stopped inside a reply (at a nil or error element) leaves its
// tail on the wire, where the next command would take it for its own reply:
// it is read to its end, or the connection is not kept.
inline bool FinishReply(ReplyReader& reader) {
  return !reader.MidReply() || reader.SkipRest().ok();
}

// One request on one node: a single exchange, its reply read by `read`.
template <class T, class ReadFn>
base::Result<T> Request(ClusterNode& node, Args args, ReadFn read) {
  auto got = node.pool().Get();
  if (!got.ok()) return std::move(got).error();
  ConnectionPool::Lease conn = std::move(got).value();
  conn->out().Append(args);
  base::Status sent = conn->Flush();
  if (!sent.ok()) return std::move(sent).error();  // the lease removes it
  base::Result<T> reply = read(conn->reader());
  conn.Release((reply.ok() || KeepsConnection(reply.error())) && FinishReply(conn->reader()));
  return reply;
}

}  // namespace cluster
