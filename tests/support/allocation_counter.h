#pragma once

#include <cstddef>

namespace testing_support {

// Counts the calls of operator new made on this thread since construction.
// Linking this in replaces the global operator new and delete with plain
// malloc and free wrappers that count.
class AllocationCounter {
 public:
  AllocationCounter();
  std::size_t count() const;

 private:
  std::size_t start_;
};

}  // namespace testing_support
