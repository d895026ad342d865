// The path of an error into a request's arguments, as tests compare it.
#pragma once

#include <boost/json.hpp>
#include <string>
#include <variant>

#include "common/result.h"

namespace kestrum::testing {

// The path of `e` as compact JSON (["where","id","in",2]); "" when it has
// none.
inline std::string ErrorPathText(const Error& e) {
  const ErrorDetails* d = e.details();
  if (d == nullptr || !d->path) return "";
  boost::json::array out;
  for (const PathElem& step : *d->path) {
    if (const auto* key = std::get_if<std::string>(&step)) {
      out.emplace_back(boost::json::string_view(key->data(), key->size()));
    } else {
      out.emplace_back(std::get<int64_t>(step));
    }
  }
  return boost::json::serialize(out);
}

}  // namespace kestrum::testing
