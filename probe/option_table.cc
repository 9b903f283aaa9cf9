/*
 * Binds the probe's options to their holders. Text options register the address of a member, whose
 * current content becomes the default; the others return a pointer into the set, which must
 * therefore outlive its use.
 */
#include "probe/option_table.h"

namespace probe {

void RegisterOptions(OptionSet& options, OptionHolders& h) {
  h.helpFlag = options.AddSwitch("help", 'h', "display help");
  options.AddText(&h.redisHost, "host", 's', "name or IP of any cluster node");
  h.redisPort = options.AddInteger("port", 'p', 6379, "port for the cluster node");
  options.AddText(&h.redisPassword, "password", 'a', "cluster password");
  h.messageCount = options.AddInteger("message-count", 'm', 10000, "Message count");
  h.minBackOff = options.AddInteger("min-backoff", 'i', 500, "ms to start backoff");
  h.maxBackOff = options.AddInteger("max-backoff", 'x', 1000, "ms to start backoff");
}

}  // namespace probe
