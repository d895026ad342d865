/*
 * Implements the two commands that inspect a schema file and exit. Both load it through the same
 * helper, which prints its own error, so the callers just turn a failed load into status 1.
 * Results go to standard output and problems to standard error, which keeps piped output free of
 * messages.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include "commands.h"
#include "common/file.h"
#include "schema/json_form.h"
#include "schema/parser.h"
#include "schema/validator.h"

namespace kestrum::cmd {

namespace {

// Reads and parses the schema file, reporting failures on standard error.
Result<schema::Schema> loadForCommand(const std::string& path) {
  Result<std::string> text = ReadFileText(path);
  if (!text) {
    WriteAll(STDERR_FILENO, "Error reading file: " + text.error().message() + "\n");
    return text.error();
  }
  Result<schema::Schema> s = schema::Parse(*text);
  if (!s) {
    WriteAll(STDERR_FILENO, "Parse error: " + s.error().message() + "\n");
    return s.error();
  }
  // Done here so that both commands work on a schema with its field types resolved.
  schema::ResolveFieldTypes(*s);
  return s;
}

}  // namespace

int HandleParse(const std::string& path) {
  Result<schema::Schema> s = loadForCommand(path);
  if (!s) return 1;
  // The text is built completely before anything is printed, so a failure leaves standard output
  // empty.
  Result<std::string> out = schema::SchemaToJson(*s, /*indent=*/true);
  if (!out) {
    WriteAll(STDERR_FILENO, "JSON error: " + out.error().message() + "\n");
    return 1;
  }
  out->push_back('\n');
  WriteAll(STDOUT_FILENO, *out);
  return 0;
}

int HandleValidate(const std::string& path) {
  Result<schema::Schema> s = loadForCommand(path);
  if (!s) return 1;
  std::vector<schema::ValidationError> errors = schema::Validate(*s);
  if (!errors.empty()) {
    // Gathers all violations into one text.
    std::string text = "Validation errors:\n";
    for (const auto& e : errors) text.append("  \u274c ").append(e.Error()).append("\n");
    WriteAll(STDERR_FILENO, text);
    return 1;
  }
  WriteAll(STDOUT_FILENO, "\u2705 Schema is valid\n");
  return 0;
}

}  // namespace kestrum::cmd
