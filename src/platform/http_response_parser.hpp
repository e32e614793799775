// An HTTP/1.x response read as its bytes arrive: the status line, the header
// fields, then the body, framed by its length, by chunks or by the end of the
// connection.
//
// The client's own: a one-shot command reads one answer, and a general parser
// builds tables on first use that cost such a command more than its answer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http_server.hpp"  // Headers

namespace tolvo::http_detail {

class ResponseParser {
 public:
  enum class Error { none, partial_message, header_limit, body_limit, bad_message };

  // `head_request`: the answer to HEAD, which has no body whatever its head says.
  ResponseParser(std::size_t header_limit, std::size_t body_limit, bool head_request)
      : header_limit_(header_limit), body_limit_(body_limit), head_request_(head_request) {}

  // Takes the bytes that arrived; false once the answer cannot be read on.
  bool put(std::string_view bytes);
  // The connection ended: true when the answer is whole, as one whose body
  // runs until the close is.
  bool put_eof();

  bool got_some() const { return got_some_; }
  bool header_done() const { return phase_ != Phase::head; }
  bool done() const { return phase_ == Phase::done; }
  Error error() const { return error_; }
  std::string error_text() const;  // "partial message", "bad chunk", ...

  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  Headers& headers() { return headers_; }
  std::string& body() { return body_; }  // as far as it came

 private:
  enum class Phase { head, length, chunk_size, chunk_data, chunk_end, trailers, until_close, done };

  // Parses from `in` as far as it goes; gives how much was used.
  std::size_t consume(std::string_view in);
  bool parse_head(std::string_view head);
  bool take_body(std::string_view bytes);
  bool fail(Error error, std::string text = {});

  const std::size_t header_limit_;
  const std::size_t body_limit_;
  const bool head_request_;

  Phase phase_ = Phase::head;
  Error error_ = Error::none;
  std::string error_text_;  // for bad_message
  bool got_some_ = false;
  std::string pending_;        // arrived, not yet parsed
  std::size_t scanned_ = 0;    // of pending_, searched for the end of the head or trailers
  std::size_t remaining_ = 0;  // of the body's length or of the current chunk

  int status_ = 0;
  std::string reason_;
  Headers headers_;
  std::string body_;
};

}  // namespace tolvo::http_detail
