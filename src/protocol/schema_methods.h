// Reading the schema file a request or the start-up names.
#pragma once

#include <string>

#include "common/result.h"

namespace kestrum::protocol {

// The whole content of the file at `path`. Errors read
// "open <path>: <system message>" or "read <path>: <system message>".
Result<std::string> ReadFileText(const std::string& path);

}  // namespace kestrum::protocol
