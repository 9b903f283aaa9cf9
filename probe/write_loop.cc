/*
 * Gives the write loop its default sink: one stateless object, built on first use, that passes
 * both kinds of line to writer functions.
 */
#include "probe/write_loop.h"

#include "probe/output_lines.h"

namespace probe {
namespace {

class Standard final : public LoopOutput {
 public:
  void ErrorLine(const base::Error& error) override { WriteErrorLine(error); }
  void FailoverLine(int64_t ms, const cluster::PoolStats& stats) override {
    WriteFailoverLine(ms, stats);
  }
};

}  // namespace

LoopOutput& StandardOutput() {
  static Standard standard;
  return standard;
}

}  // namespace probe
