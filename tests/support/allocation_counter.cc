/*
 * Counts heap allocations by replacing the global operator new and delete, with malloc and free
 * doing the work. An AllocationCounter remembers the thread's running total at construction and
 * reports the growth since, so counters can nest.
 */
#include "tests/support/allocation_counter.h"

#include <cstdlib>
#include <new>

namespace {
// Totals are per thread, so a counter has to be read on the thread that built it. Frees do not
// lower them.
thread_local std::size_t allocations = 0;
thread_local std::size_t allocated_bytes = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  allocated_bytes += size;
  // malloc(0) may return null, which would look like exhausted memory.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  // Forwarding counts an array once.
  return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++allocations;
  allocated_bytes += size;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace testing_support {

AllocationCounter::AllocationCounter() : start_(allocations), start_bytes_(allocated_bytes) {}
std::size_t AllocationCounter::count() const {
  return allocations - start_;
}
std::size_t AllocationCounter::bytes() const {
  return allocated_bytes - start_bytes_;
}

}  // namespace testing_support
