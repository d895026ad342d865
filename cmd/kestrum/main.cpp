// The engine's entry point: picks the mode from the first argument.
//
//   -v, --version        the version banner
//   parse <file>         the schema as indented JSON
//   validate <file>      the schema's validation errors
//   pull [url]           the database's schema as schema text
//   anything else        server mode (JSON-RPC on standard input/output)
//
// The mode is the first argument, exactly and with case; only the modes
// named above read a second one.
#include <unistd.h>

#include <string>
#include <string_view>

#include "commands.h"
#include "protocol/server.h"

int main(int argc, char** argv) {
  using namespace kestrum;
  std::string_view mode = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  if (mode == "-v" || mode == "--version") {
    cmd::WriteAll(STDOUT_FILENO, "kestrum-engine v" + std::string(protocol::kVersion) + "\n");
    return 0;
  }
  if (mode == "parse" || mode == "validate") {
    if (argc < 3) {
      cmd::WriteAll(STDERR_FILENO, "Usage: kestrum " + std::string(mode) + " <schema-file>\n");
      return 1;
    }
    return mode == "parse" ? cmd::HandleParse(argv[2]) : cmd::HandleValidate(argv[2]);
  }
  if (mode == "pull") return cmd::HandlePull(argc > 2 ? argv[2] : "");
  cmd::StartServer();
}
