/*
 * Serves locked random draws, from a shared process-wide generator built on first use or from
 * separate instances.
 */
#include "probe/cluster/random_source.h"

namespace cluster {

RandomSource& RandomSource::Shared() {
  static RandomSource shared(1);
  return shared;
}

int64_t RandomSource::Below(int64_t n) {
  if (n <= 0) return 0;
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  std::lock_guard lock(mu_);
  return dist(engine_);
}

}  // namespace cluster
