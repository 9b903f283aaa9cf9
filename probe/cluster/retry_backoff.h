#pragma once

#include "base/clock.h"
#include "probe/cluster/random_source.h"

namespace cluster {

// The sleep before a further try, after `tries` tries already made: the
// minimum plus a random amount below min << tries, capped at the maximum.
// A shift or sum that wraps, and a negative minimum, give the maximum.
base::Duration RetryBackoff(int tries, base::Duration min, base::Duration max,
                            RandomSource& random);

// Sleeps the whole duration on the monotonic clock, resuming after signals;
// a duration of 0 or below returns at once.
void SleepFor(base::Duration d);

}  // namespace cluster
