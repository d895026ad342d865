// Reading whole files.
#pragma once

#include <string>

#include "common/result.h"

namespace kestrum {

// The whole content of the file at `path`, bytes unchanged. Errors read
// "open <path>: <system message>" or "read <path>: <system message>" (a
// directory opens and then fails to read: "read <path>: Is a directory").
Result<std::string> ReadFileText(const std::string& path);

}  // namespace kestrum
