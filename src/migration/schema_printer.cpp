/*
 * Builds the schema text by appending to a single string from front to back. Each model's fields
 * are walked twice, first to measure and then to write, because the padding of the first line
 * already depends on the longest name and type. Names, types and attributes are copied as they
 * come, so text that needs quoting must be escaped before it gets here; SchemaStringLiteral gives
 * that form.
 */
#include "migration/schema_printer.h"

#include <algorithm>
#include <cstddef>

namespace kestrum::migration {

namespace {

// The number of code points of UTF-8 text: what a reader sees as its width.
std::size_t width(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    // UTF-8 continuation bytes look like 10xxxxxx; skipping them counts one per code point, so a
    // two-byte "é" adds 1.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

void pad(std::string& out, std::string_view s, std::size_t to) {
  out.append(s);
  // Text already at or beyond `to` gets no spaces and is never cut.
  for (std::size_t w = width(s); w < to; ++w) out.push_back(' ');
}

void appendJoined(std::string& out, const std::vector<std::string>& parts) {
  for (const std::string& p : parts) out.append(" ").append(p);
}

}  // namespace

std::string SchemaStringLiteral(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\t': out.append("\\t"); break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string PrintSchema(const PrintedSchema& s) {
  std::string out =
      "datasource db {\n"
      "  provider = \"postgresql\"\n"
      "  url      = env(\"DATABASE_URL\")\n"
      "}\n";
  for (const PrintedEnum& e : s.enums) {
    out.append("\nenum ").append(e.name).append(" {\n");
    for (const PrintedEnumValue& v : e.values) {
      out.append("  ").append(v.name);
      appendJoined(out, v.attributes);
      out.push_back('\n');
    }
    out.append("}\n");
  }
  for (const PrintedModel& m : s.models) {
    out.append("\nmodel ").append(m.name).append(" {\n");
    std::size_t nameWidth = 0;
    std::size_t typeWidth = 0;
    for (const PrintedField& f : m.fields) {
      nameWidth = std::max(nameWidth, width(f.name));
      typeWidth = std::max(typeWidth, width(f.type));
    }
    for (const PrintedField& f : m.fields) {
      out.append("  ");
      pad(out, f.name, nameWidth);
      out.push_back(' ');
      // Only a type followed by attributes is padded, so no line ends in padding.
      if (f.attributes.empty()) {
        out.append(f.type);
      } else {
        pad(out, f.type, typeWidth);
        appendJoined(out, f.attributes);
      }
      out.push_back('\n');
    }
    if (!m.blockAttributes.empty()) out.push_back('\n');
    for (const std::string& a : m.blockAttributes) out.append("  ").append(a).append("\n");
    out.append("}\n");
  }
  return out;
}

}  // namespace kestrum::migration
