#include "migration/migration_name.h"

#include "migration/text_util.h"

namespace kestrum::migration {

std::string sanitizeMigrationName(std::string_view name) {
  std::string_view trimmed = trimSpace(name);
  std::string out;
  out.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size();) {
    char32_t cp = decodeUtf8(trimmed, i);
    // Lower-casing first: the only code points outside ASCII whose lower
    // case is an ASCII letter are KELVIN SIGN (k) and LATIN CAPITAL LETTER
    // I WITH DOT ABOVE (i).
    if (cp >= 'A' && cp <= 'Z') cp = cp - 'A' + 'a';
    if (cp == 0x212A) cp = 'k';
    if (cp == 0x130) cp = 'i';
    if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '_') {
      out.push_back(static_cast<char>(cp));
    } else if (cp == ' ' || cp == '-') {
      out.push_back('_');
    }
  }
  return out;
}

std::string makeMigrationID(std::time_t now, std::string_view name) {
  struct tm local {};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  std::string safe = sanitizeMigrationName(name);
  if (safe.empty()) safe = "migration";
  std::string id(stamp, n);
  id.push_back('_');
  id.append(safe);
  return id;
}

}  // namespace kestrum::migration
