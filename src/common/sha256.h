// SHA-256 (FIPS 180-4) over a byte string, for checksums of files the
// engine must recognise again; not meant for secrets (no care is taken to
// wipe intermediate state).
#pragma once

#include <string>
#include <string_view>

namespace kestrum {

// The digest of `data` as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::string_view data);

}  // namespace kestrum
