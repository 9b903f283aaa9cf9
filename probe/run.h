#pragma once

#include "probe/cluster/context.h"

namespace probe {

// The request context of every command the probe sends: the background one,
// never cancelled, no deadline. Set by `init` before `main` runs.
extern const cluster::Context* ctx;

// Sets `ctx`; runs once, from static initialisation.
void init();

// The whole run after the signal set-up: options, the usage branch (status
// 1), the client, the start-up PING, the write loop, and the exit with
// status 0. The client is never closed: its connections and threads end with
// the process.
[[noreturn]] void Run(int argc, char** argv);

}  // namespace probe
