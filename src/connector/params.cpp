#include "connector/params.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace kestrum::connector {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

template <class T>
void appendNumber(std::string& out, T v) {
  char buf[32];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 32 bytes hold every int64, uint64 and shortest double
  out.append(buf, p);
}

Error refused(std::size_t i, std::string_view what) {
  return Error("argument $" + std::to_string(i + 1) + ": " + std::string(what) +
               " cannot be sent as a statement parameter");
}

}  // namespace

Status TextParams::Encode(const Args& args) {
  values_.assign(args.size(), nullptr);
  offsets_.assign(args.size(), kNone);
  storage_.clear();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bj::value& v = args[i];
    switch (v.kind()) {
      case bj::kind::null:
        break;
      case bj::kind::string: {
        const bj::string& s = v.get_string();
        if (std::memchr(s.data(), '\0', s.size()) != nullptr)
          return refused(i, "a string holding a NUL byte");
        values_[i] = s.c_str();
        break;
      }
      case bj::kind::bool_:
        offsets_[i] = storage_.size();
        storage_.append(v.get_bool() ? "true" : "false");
        storage_.push_back('\0');
        break;
      case bj::kind::int64:
        offsets_[i] = storage_.size();
        appendNumber(storage_, v.get_int64());
        storage_.push_back('\0');
        break;
      case bj::kind::uint64:
        offsets_[i] = storage_.size();
        appendNumber(storage_, v.get_uint64());
        storage_.push_back('\0');
        break;
      case bj::kind::double_: {
        const double d = v.get_double();
        offsets_[i] = storage_.size();
        if (std::isnan(d)) storage_.append("NaN");
        else if (std::isinf(d)) storage_.append(d < 0 ? "-Infinity" : "Infinity");
        else appendNumber(storage_, d);
        storage_.push_back('\0');
        break;
      }
      case bj::kind::array:
        return refused(i, "a JSON array");
      case bj::kind::object:
        return refused(i, "a JSON object");
    }
  }
  // storage_ no longer grows: its addresses are stable now.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (offsets_[i] != kNone) values_[i] = storage_.data() + offsets_[i];
  }
  return Ok();
}

}  // namespace kestrum::connector
