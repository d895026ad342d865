/*
 * Builds the shared counters on the first call, thread-safely.
 */
#include "common/metrics.h"

namespace kestrum::metrics {

Process& Global() {
  static Process p;
  return p;
}

}  // namespace kestrum::metrics
