#include "fleet/start_delay.h"

#include "device_id.h"
#include "fleet/run_clock.h"
#include "fleet/schedule.h"
#include "vlkc_log.h"

namespace update {

bool WaitStartShare(std::int64_t window) {
  // The machine identifier ("Uid2" of the requests): kept in /etc/velkarin, so a machine's
  // share stays the same from run to run.
  const schedule::Seconds share = schedule::StartShare(ac_getuid_ex(), window);
  VLKC_LOG(VLKC_LOG_INFO, "Waiting %lld s before the run: this machine's share of %lld s",
           static_cast<long long>(share), static_cast<long long>(window));
  return SleepUnlessTerminated(share);
}

}  // namespace update
