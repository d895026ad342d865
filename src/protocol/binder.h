// Binds methods to a server, each with its typed params and result.
//
//   Binder<Methods> bind(server, methods);
//   bind.method("query", &Methods::query, "invalid query params");
//
// A bound handler is a member function `Result<R> (const Context&, const P&)`.
// For each request the binder decodes the params text into P
// (DecodeParams, protocol/params.h), wraps a decoding error in the
// method's prefix (none when the prefix is empty; the error is an
// InvalidArgument, protocol/error_data.h), calls the handler and
// writes its result: JsonText as it is, any other R through WriteJSON
// (protocol/results.h) and ResultText. The handler's own errors pass
// unchanged.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "protocol/error_data.h"
#include "protocol/params.h"
#include "protocol/results.h"
#include "protocol/server.h"

namespace kestrum::protocol {

// The result text of a handler's result.
template <class R>
Result<std::string> WriteResult(Result<R> r) {
  if (!r) return std::move(r).error();
  if constexpr (std::is_same_v<R, JsonText>) {
    return std::move(r->text);
  } else {
    std::string out;
    json::JsonWriter w(out);
    WriteJSON(w, *r);
    return ResultText(w, std::move(out));
  }
}

template <class T>
class Binder {
 public:
  // `self` must outlive the server's read loop.
  Binder(Server& server, T& self) : server_(server), self_(&self) {}

  template <class P, class R>
  void method(std::string name, Result<R> (T::*handler)(const Context&, const P&),
              std::string_view decodeError = {}) {
    server_.RegisterHandler(
        std::move(name), [self = self_, handler, prefix = std::string(decodeError)](
                             const Context& ctx, std::string_view text) -> Result<std::string> {
          Result<P> p = DecodeParams<P>(text);
          if (!p) {
            Error e = AsRefusal(std::move(p).error());
            if (prefix.empty()) return e;
            return std::move(e).wrap(prefix);
          }
          return WriteResult((self->*handler)(ctx, *p));
        });
  }

 private:
  Server& server_;
  T* self_;
};

}  // namespace kestrum::protocol
