// The command-line modes of the engine. Each returns the process's exit
// status: 0 for success, 1 for every failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum::cmd {

// `parse <file>`: the resolved schema as indented JSON on standard output.
int HandleParse(const std::string& path);

// `validate <file>`: "✅ Schema is valid" on standard output, or the
// violations on standard error.
int HandleValidate(const std::string& path);

// `pull [url]`: the schema of the database at `url` (empty: DATABASE_URL),
// its current schema, as schema text on standard output; each warning a
// line "warning: ..." on standard error.
int HandlePull(const std::string& url);

// Server mode: start-up, then the JSON-RPC read loop until the input ends,
// fails or a signal arrives. Does not return: it ends the process itself,
// without waiting for requests still in progress.
[[noreturn]] void StartServer();

// The environment variable `key` as a signed decimal integer; 0 when it is
// unset, empty, not such an integer, or outside the int64 range.
int64_t EnvInt(const char* key);

// Writes all of `text` to `fd`, ignoring failures.
void WriteAll(int fd, std::string_view text);

}  // namespace kestrum::cmd
