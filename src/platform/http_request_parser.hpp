// Beast's HTTP/1 parser, writing straight into an HttpRequest.
//
// Fed with whatever bytes have arrived (put), it stops after the head so that
// the server can decide on the request before any body byte is taken, and
// keeps at most a set number of body bytes: past them it stops and says the
// body was cut.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/http_server.hpp"

namespace tolvo::http_detail {

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  // A head may be this long; no field name or value may reach 64 KiB.
  static constexpr std::uint32_t head_limit = 1u << 20;

  explicit RequestParser(HttpRequest& request) : request_(request) {
    header_limit(head_limit);
    body_limit(boost::none);
    eager(false);
  }

  // Body bytes kept at most; more end the parse with `cut()` set.
  void keep_at_most(std::size_t limit) { keep_ = limit; }
  bool cut() const { return cut_; }
  // The head asked for "100 Continue" before the body.
  bool expects_continue() const { return expect_continue_; }
  // A field was too long to keep (answered 431, like an over-long head).
  bool field_too_large() const { return field_too_large_; }
  unsigned http_version() const { return version_; }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
  }

  void on_response_impl(int, string_view, int, error_code& ec) override {
    ec = boost::beast::http::error::bad_method;
  }

  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code& ec) override {
    // The limit of the field store the server used before: names and values
    // of 64 KiB less 2 bytes or more were refused.
    constexpr std::size_t longest = std::numeric_limits<std::uint16_t>::max() - 2;
    if (name.size() > longest || value.size() > longest) {
      field_too_large_ = true;
      ec = boost::beast::http::error::header_limit;
      return;
    }
    request_.headers.emplace_back(std::string(name.data(), name.size()),
                                  std::string(value.data(), value.size()));
    if (boost::beast::iequals(name, "Expect") && boost::beast::iequals(value, "100-continue"))
      expect_continue_ = true;
  }

  void on_header_impl(error_code&) override {}

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length) request_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, keep_)));
  }

  std::size_t on_body_impl(string_view body, error_code& ec) override { return keep(body, ec); }

  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return keep(body, ec);
  }

  void on_finish_impl(error_code&) override {}

  std::size_t keep(string_view body, error_code& ec) {
    const std::size_t room = keep_ - request_.body.size();
    if (body.size() > room) {
      request_.body.append(body.data(), room);
      cut_ = true;
      ec = boost::beast::http::error::body_limit;
      return room;
    }
    request_.body.append(body.data(), body.size());
    return body.size();
  }

  HttpRequest& request_;
  std::size_t keep_ = std::numeric_limits<std::size_t>::max();
  unsigned version_ = 11;
  bool cut_ = false;
  bool expect_continue_ = false;
  bool field_too_large_ = false;
};

}  // namespace tolvo::http_detail
