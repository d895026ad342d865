// The server's request counters: requests by method, action and outcome
// kind, and a latency histogram per action, in the Prometheus text
// exposition format.
//
// Lock-free on the request path: a fixed table of relaxed counters, indexed
// by the method's slot (given when the method is registered), the action
// (one of the query engine's actions, "other" for any other text, none for
// requests without one) and the outcome ("ok" or one of kErrorKinds). Only
// series that counted something are written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/metrics.h"
#include "protocol/error_data.h"

namespace kestrum::protocol {

class RequestMetrics {
 public:
  static constexpr std::size_t kMaxMethods = 48;
  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
  // The actions counted by name; any other non-empty text is "other".
  static constexpr std::array<std::string_view, 17> kActions = {
      "findMany",  "findUnique", "findFirst",  "findUniqueOrThrow", "findFirstOrThrow",
      "create",    "createMany", "update",     "updateMany",        "delete",
      "deleteMany", "upsert",    "count",      "aggregate",         "groupBy",
      "findManyPaginated",       "findManyCursorPaginated"};
  // Action slots: 0 none, 1.. kActions, then "other".
  static constexpr std::size_t kActionSlots = kActions.size() + 2;
  // Outcome slots: 0 "ok", 1.. kErrorKinds.
  static constexpr std::size_t kOutcomes = kErrorKinds.size() + 1;

  // The slot of a newly registered method; kNoSlot once the table is
  // full (its requests are then not counted). Not thread-safe: the
  // server calls it under its handler lock.
  std::size_t AddMethod(std::string_view name);
  static std::size_t ActionSlot(std::string_view action);
  // The outcome slot of an error kind's name (ErrorKindName).
  static std::size_t OutcomeSlot(std::string_view kind);

  void Record(std::size_t method, std::size_t action, std::size_t outcome, int64_t us) {
    if (method >= kMaxMethods) return;
    counts_[(method * kActionSlots + action) * kOutcomes + outcome].Add();
    latency_[action].Observe(us);
  }

  // Appends the two families; reads method names, so the caller holds
  // the lock AddMethod runs under (shared).
  void Write(std::string& out) const;

 private:
  std::array<std::string, kMaxMethods> methods_;
  std::size_t methodCount_ = 0;
  std::array<metrics::Counter, kMaxMethods * kActionSlots * kOutcomes> counts_;
  std::array<metrics::Histogram, kActionSlots> latency_;
};

// Prometheus text helpers for the families written elsewhere.
// "# HELP name help\n# TYPE name type\n"
void AppendMetricHead(std::string& out, std::string_view name, std::string_view type,
                      std::string_view help);
// "name{labels} value\n"; `labels` is the inside of the braces, empty for
// none.
void AppendSample(std::string& out, std::string_view name, std::string_view labels,
                  double value);
void AppendSample(std::string& out, std::string_view name, std::string_view labels,
                  uint64_t value);

}  // namespace kestrum::protocol
