/*
 * Hashes a statement's text to 128 bits and spells the hash in hexadecimal behind a fixed prefix,
 * so the name depends on the text alone.
 */
#include "connector/statement_name.h"

#include <cstdint>

namespace kestrum::connector {

namespace {

__extension__ typedef unsigned __int128 Hash128;

constexpr Hash128 kFnvOffset =
    (static_cast<Hash128>(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;
constexpr Hash128 kFnvPrime = (static_cast<Hash128>(0x0000000001000000ULL) << 64) | 0x13bULL;

}  // namespace

std::string PreparedStatementName(std::string_view sql) {
  Hash128 h = kFnvOffset;
  for (char c : sql) {
    // Without the cast, a signed char above 0x7f would sign-extend and flip the upper bits too.
    h ^= static_cast<unsigned char>(c);
    h *= kFnvPrime;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name = "ks_";
  for (int shift = 124; shift >= 0; shift -= 4) {
    name.push_back(kDigits[static_cast<unsigned>(h >> shift) & 0xf]);
  }
  return name;
}

}  // namespace kestrum::connector
