/*
 * Lower-cases ASCII by arithmetic and other code points by binary search in a run table, which
 * must be sorted by ascending `hi`.
 */
#include "schema/unicode_lower.h"

#include <algorithm>

namespace kestrum::schema {

char32_t SimpleLower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  using unicode_detail::kLowerRuns;
  const auto* end = kLowerRuns + unicode_detail::kLowerRunsSize;
  // First run whose upper end is not below cp.
  const auto* it = std::lower_bound(kLowerRuns, end, cp,
                                    [](const unicode_detail::LowerRun& r, char32_t c) { return r.hi < c; });
  if (it == end || cp < it->lo) return cp;
  // In a stride-2 run starting at 0x100, 0x101 has offset 1 and is returned unchanged.
  if ((cp - it->lo) % static_cast<char32_t>(it->stride) != 0) return cp;
  return static_cast<char32_t>(static_cast<int64_t>(cp) + it->delta);
}

}  // namespace kestrum::schema
