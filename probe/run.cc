#include "probe/run.h"

#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "probe/argument_scrub.h"
#include "probe/client_settings.h"
#include "probe/cluster/cluster_client.h"
#include "probe/option_set.h"
#include "probe/option_table.h"
#include "probe/usage_text.h"
#include "probe/write_loop.h"

namespace probe {

const cluster::Context* ctx = nullptr;

void init() {
  ctx = &cluster::Context::Background();
}

namespace {
[[maybe_unused]] const bool initialised = (init(), true);
}  // namespace

void Run(int argc, char** argv) {
  OptionSet options;
  OptionHolders h;
  RegisterOptions(options, h);
  const base::Status parsed = options.Parse(argc, argv);
  // The holder has its copy; the process list need not show it any longer.
  ScrubOptionValues(options, "password", argc, argv);
  if (!parsed.ok()) ExitWithUsage(options, parsed.error().text());
  if (*h.helpFlag || h.redisHost.empty()) ExitWithUsage(options);

  const std::string seed = SeedAddress(h.redisHost, *h.redisPort);
  // Never deleted: its destructor would wait on its background tasks, and
  // nothing of it needs releasing before the process ends.
  auto* client = new cluster::ClusterClient(
      ClientSettings(seed, h.redisPassword, *h.minBackOff, *h.maxBackOff));

  // Only for the discovery it causes; its outcome is not the probe's concern.
  (void)client->Ping(*ctx);

  RunWriteLoop(*client, *ctx, *h.messageCount, base::Clock::Real(), StandardOutput());

  // Every line went out unbuffered; skip static destruction, which the
  // client's threads could still be using.
  std::_Exit(0);
}

}  // namespace probe
