/*
 * Counts answered requests in fixed tables and prints them as Prometheus text. AddMethod,
 * ActionSlot and OutcomeSlot turn names into the indexes that Record takes, and Write maps the
 * indexes back to label texts. The two directions must agree on the slot order, or counts appear
 * under the wrong labels.
 */
#include "protocol/request_metrics.h"

#include <cstdio>

namespace kestrum::protocol {

// A name registered before gets its old slot back, even when the table is full. Slots are given in
// rising order and not reused, so an index stays tied to its name.
std::size_t RequestMetrics::AddMethod(std::string_view name) {
  for (std::size_t i = 0; i < methodCount_; ++i) {
    if (methods_[i] == name) return i;
  }
  if (methodCount_ == kMaxMethods) return kNoSlot;
  methods_[methodCount_] = std::string(name);
  return methodCount_++;
}

std::size_t RequestMetrics::ActionSlot(std::string_view action) {
  if (action.empty()) return 0;
  for (std::size_t i = 0; i < kActions.size(); ++i) {
    if (kActions[i] == action) return i + 1;
  }
  // With 17 named actions there are 19 slots: "findMany" gets 1, and an unknown text gets 18, the
  // last.
  return kActionSlots - 1;
}

std::size_t RequestMetrics::OutcomeSlot(std::string_view kind) {
  for (std::size_t i = 0; i < kErrorKinds.size(); ++i) {
    if (kErrorKinds[i] == kind) return i + 1;
  }
  // An unknown kind is counted as "Internal". That name must stay in kErrorKinds, or this call
  // would repeat without end. No kind yields 0, the slot of "ok".
  return OutcomeSlot("Internal");
}

namespace {

std::string_view actionName(std::size_t slot) {
  if (slot == 0) return "";
  if (slot <= RequestMetrics::kActions.size()) return RequestMetrics::kActions[slot - 1];
  return "other";
}

std::string_view outcomeName(std::size_t slot) {
  return slot == 0 ? std::string_view("ok") : kErrorKinds[slot - 1];
}

// Method and action names are the engine's own or its registered methods'
// (no quote, backslash or line feed), so they go into labels as they are.
std::string actionLabel(std::size_t slot) {
  return "action=\"" + std::string(actionName(slot)) + "\"";
}

}  // namespace

void AppendMetricHead(std::string& out, std::string_view name, std::string_view type,
                      std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

namespace {
void appendName(std::string& out, std::string_view name, std::string_view labels) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.push_back(' ');
}
}  // namespace

void AppendSample(std::string& out, std::string_view name, std::string_view labels,
                  uint64_t value) {
  appendName(out, name, labels);
  out.append(std::to_string(value)).push_back('\n');
}

void AppendSample(std::string& out, std::string_view name, std::string_view labels,
                  double value) {
  appendName(out, name, labels);
  char buf[40];
  // Six significant digits are kept, so 1234567.0 is printed as 1.23457e+06; the integer overload
  // prints every digit.
  const int n = std::snprintf(buf, sizeof buf, "%.6g", value);
  if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  out.push_back('\n');
}

void RequestMetrics::Write(std::string& out) const {
  AppendMetricHead(out, "kestrum_requests_total", "counter",
                   "Requests answered, by method, action and outcome kind.");
  for (std::size_t m = 0; m < methodCount_; ++m) {
    for (std::size_t a = 0; a < kActionSlots; ++a) {
      for (std::size_t o = 0; o < kOutcomes; ++o) {
        // The index must match the one in Record. Method 2 with action 3 starts at (2 * 19 + 3) *
        // kOutcomes, and the outcome is added to that.
        const uint64_t n = counts_[(m * kActionSlots + a) * kOutcomes + o].Get();
        if (n == 0) continue;
        AppendSample(out, "kestrum_requests_total",
                     "method=\"" + methods_[m] + "\"," + actionLabel(a) + ",outcome=\"" +
                         std::string(outcomeName(o)) + "\"",
                     n);
      }
    }
  }
  AppendMetricHead(out, "kestrum_request_duration_seconds", "histogram",
                   "Time to answer a request, by action (empty: requests without one).");
  for (std::size_t a = 0; a < kActionSlots; ++a) {
    const metrics::Histogram& h = latency_[a];
    // Buckets are read one by one while requests go on: the count is the
    // sum of the buckets read, so the series stays consistent in itself.
    uint64_t cumulative = 0;
    // The extra element is for observations above the last bound, written below as "+Inf".
    std::array<uint64_t, metrics::Histogram::kBoundsUs.size() + 1> seen{};
    for (std::size_t b = 0; b < seen.size(); ++b) {
      seen[b] = h.Bucket(b);
      cumulative += seen[b];
    }
    if (cumulative == 0) continue;
    const std::string label = actionLabel(a);
    uint64_t running = 0;
    for (std::size_t b = 0; b < seen.size(); ++b) {
      // Each bucket line includes the buckets below it: counts of 2, 0 and 3 are written as 2, 2
      // and 5.
      running += seen[b];
      const std::string le = b < metrics::Histogram::kBoundLabels.size()
                                 ? metrics::Histogram::kBoundLabels[b]
                                 : "+Inf";
      AppendSample(out, "kestrum_request_duration_seconds_bucket",
                   label + ",le=\"" + le + "\"", running);
    }
    // The sum is kept in microseconds and written in seconds, so 2500000 becomes 2.5. It is read
    // apart from the buckets and may differ from them by requests still being recorded.
    AppendSample(out, "kestrum_request_duration_seconds_sum", label,
                 static_cast<double>(h.SumUs()) / 1e6);
    AppendSample(out, "kestrum_request_duration_seconds_count", label, cumulative);
  }
}

}  // namespace kestrum::protocol
