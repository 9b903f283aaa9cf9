#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

namespace cluster {

// The client's one random generator, seeded with 1 so every run starts from
// the same point. Each draw takes the lock once: the probe's thread and the
// background reloads draw from it side by side.
class RandomSource {
 public:
  explicit RandomSource(uint64_t seed = 1) : engine_(seed) {}

  // The process-wide source shared by every random choice of the client.
  static RandomSource& Shared();

  // Uniform in [0, n); 0 when n <= 0.
  int64_t Below(int64_t n);

  // A uniform permutation, one draw per swap.
  template <class T>
  void Shuffle(std::vector<T>& items) {
    for (std::size_t i = items.size(); i > 1; --i) {
      auto j = static_cast<std::size_t>(Below(static_cast<int64_t>(i)));
      std::swap(items[i - 1], items[j]);
    }
  }

 private:
  std::mutex mu_;
  std::mt19937_64 engine_;
};

}  // namespace cluster
