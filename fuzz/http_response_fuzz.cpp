// The client's answer parser: any bytes either make an answer or an error,
// the body never passes its limit, and the outcome does not depend on how the
// bytes were split on their way in. The first two bytes choose the split, the
// limits and whether the answer is to HEAD; the rest is the answer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/http_response_parser.hpp"

namespace {

using tolvo::http_detail::ResponseParser;

ResponseParser read(std::string_view wire, std::size_t piece, bool head_request, std::size_t header_limit,
                    std::size_t body_limit) {
  ResponseParser parser(header_limit, body_limit, head_request);
  for (std::size_t at = 0; at < wire.size(); at += piece) {
    if (!parser.put(wire.substr(at, std::min(piece, wire.size() - at)))) break;
  }
  if (parser.got_some() && !parser.done()) parser.put_eof();
  return parser;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + (data[0] & 0x1f);
  const bool head_request = (data[0] & 0x20) != 0;
  const std::size_t header_limit = (data[0] & 0x40) != 0 ? 64 : 1 << 20;
  const std::size_t body_limit = data[1];
  const std::string_view wire(reinterpret_cast<const char*>(data + 2), size - 2);

  auto whole = read(wire, std::max<std::size_t>(wire.size(), 1), head_request, header_limit, body_limit);
  auto split = read(wire, piece, head_request, header_limit, body_limit);
  if (whole.body().size() > body_limit || split.body().size() > body_limit) __builtin_trap();
  if (whole.done() != split.done() || whole.error() != split.error() ||
      whole.error_text() != split.error_text()) {
    __builtin_trap();
  }
  if (whole.done() && (whole.status() != split.status() || whole.reason() != split.reason() ||
                       whole.headers() != split.headers() || whole.body() != split.body())) {
    __builtin_trap();
  }
  return 0;
}
