/*
 * Turns the bytes of an answer into status, fields and body with a state machine that can stop at
 * any byte and go on at the next put(). put() hands what has arrived to consume(), which loops
 * over phase_ until it needs more bytes, finishes or fails; an unused tail waits in pending_.
 * parse_head() picks the phase that frames the body, and body bytes then pass through take_body(),
 * which holds them to the limit. The first error is kept and stops further parsing. A body that
 * runs to the close is finished by put_eof().
 */
#include "platform/http_response_parser.hpp"

#include <charconv>
#include <optional>

#include <boost/beast/core/string.hpp>

namespace tolvo::http_detail {
namespace {

using boost::beast::iequals;
constexpr auto npos = std::string_view::npos;

// A chunk's size line longer than this is not one.
constexpr std::size_t chunk_line_limit = 4096;

// The characters a field name may hold. A space is not among them, so "Bad Name: x" and "Name : x"
// are both refused.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != npos;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Without the spaces and tabs around it.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The last element of a comma-separated list: the final transfer coding.
std::string_view last_element(std::string_view list) {
  // "gzip, chunked" gives "chunked"; a list that ends in a comma gives an empty element, which
  // then counts as a coding other than chunked.
  const std::size_t comma = list.rfind(',');
  return trim_blanks(comma == npos ? list : list.substr(comma + 1));
}

}  // namespace

std::string ResponseParser::error_text() const {
  switch (error_) {
    case Error::none:
      return {};
    case Error::partial_message:
      return "partial message";
    case Error::header_limit:
      return "header limit exceeded";
    case Error::body_limit:
      return "body limit exceeded";
    case Error::bad_message:
      return error_text_;
  }
  return {};
}

// Gives false so that a caller can record the error and return in one statement. The text shows
// only for bad_message; the other errors have fixed wording.
bool ResponseParser::fail(Error error, std::string text) {
  error_ = error;
  error_text_ = std::move(text);
  return false;
}

bool ResponseParser::put(std::string_view bytes) {
  if (error_ != Error::none) return false;
  if (bytes.empty()) return true;
  got_some_ = true;
  if (pending_.empty()) {
    // Body bytes go straight to the body, not through `pending_`.
    const std::size_t used = consume(bytes);
    if (error_ == Error::none && phase_ != Phase::done) pending_.assign(bytes.substr(used));
  } else {
    pending_.append(bytes);
    // consume() works on a view of pending_ itself, so nothing may change that string until it
    // returns; the used front is erased only afterwards.
    const std::size_t used = consume(pending_);
    if (error_ == Error::none) pending_.erase(0, used);
  }
  return error_ == Error::none;
}

bool ResponseParser::put_eof() {
  if (error_ != Error::none) return false;
  // Only here does a body without a stated end become whole. In any other unfinished phase the
  // close came too early.
  if (phase_ == Phase::until_close) phase_ = Phase::done;
  if (phase_ == Phase::done) return true;
  return fail(Error::partial_message);
}

std::size_t ResponseParser::consume(std::string_view in) {
  std::size_t at = 0;
  while (error_ == Error::none) {
    switch (phase_) {
      case Phase::head:
      case Phase::trailers: {
        // The head, or the trailer fields after the last chunk, end with an
        // empty line; trailers are passed over.
        if (phase_ == Phase::trailers && in.size() - at >= 2 && in.compare(at, 2, "\r\n") == 0) {
          at += 2;
          phase_ = Phase::done;
          break;
        }
        // Bytes searched by an earlier call are skipped, except the last three, which may be the
        // start of a split end mark: with 10 bytes scanned the search resumes at offset 7.
        const std::size_t end = in.find("\r\n\r\n", at + (scanned_ > 3 ? scanned_ - 3 : 0));
        // The closing empty line counts towards the limit. An end found past the limit takes the
        // same path as none found: scanned_ then exceeds the limit too, and the parse fails.
        if (end == npos || end + 4 - at > header_limit_) {
          scanned_ = in.size() - at;
          if (scanned_ > header_limit_) fail(Error::header_limit);
          return at;
        }
        scanned_ = 0;
        if (phase_ == Phase::trailers) {
          phase_ = Phase::done;
        } else if (!parse_head(in.substr(at, end - at))) {
          return at;
        }
        at = end + 4;
        break;
      }
      case Phase::length:
      case Phase::chunk_data:
      case Phase::until_close: {
        if (at == in.size()) return at;
        std::string_view piece = in.substr(at);
        // Bytes past remaining_ belong to the next chunk's framing or follow the answer, so they
        // must not reach the body.
        if (phase_ != Phase::until_close && piece.size() > remaining_) piece = piece.substr(0, remaining_);
        if (!take_body(piece)) return at;
        at += piece.size();
        if (phase_ == Phase::until_close) return at;
        remaining_ -= piece.size();
        // remaining_ is above zero on entry to both counted phases, since a length of 0 goes
        // straight to done and a chunk size of 0 to the trailers.
        if (remaining_ == 0) phase_ = phase_ == Phase::length ? Phase::done : Phase::chunk_end;
        break;
      }
      case Phase::chunk_size: {
        // "1a3f" or "1a3f;name=value", then CRLF.
        const std::size_t end = in.find("\r\n", at);
        if (end == npos) {
          if (in.size() - at > chunk_line_limit) fail(Error::bad_message, "bad chunk");
          return at;
        }
        const std::string_view line = in.substr(at, end - at);
        std::size_t size = 0;
        const auto [stop, problem] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
        // A size too large for size_t is still well-formed hex, so it is reported as over the body
        // limit and not as a bad chunk.
        if (problem == std::errc::result_out_of_range) {
          fail(Error::body_limit);
          return at;
        }
        const std::string_view rest = trim_blanks(line.substr(static_cast<std::size_t>(stop - line.data())));
        if (problem != std::errc() || stop == line.data() || (!rest.empty() && rest.front() != ';')) {
          fail(Error::bad_message, "bad chunk");
          return at;
        }
        // The whole chunk is checked before any of it is taken: with a limit of 8 and 5 bytes
        // held, a chunk of 4 fails here and the body stays at 5.
        if (size > body_limit_ - body_.size()) {
          fail(Error::body_limit);
          return at;
        }
        at = end + 2;
        remaining_ = size;
        phase_ = size == 0 ? Phase::trailers : Phase::chunk_data;
        break;
      }
      case Phase::chunk_end: {
        if (in.size() - at < 2) return at;
        if (in.compare(at, 2, "\r\n") != 0) {
          fail(Error::bad_message, "bad chunk");
          return at;
        }
        at += 2;
        phase_ = Phase::chunk_size;
        break;
      }
      case Phase::done:
        return at;  // what follows the answer is not read
    }
  }
  return at;
}

bool ResponseParser::parse_head(std::string_view head) {
  // "HTTP/1.1 200 OK"; the reason may be empty or missing.
  const std::size_t line_end = std::min(head.find("\r\n"), head.size());
  const std::string_view line = head.substr(0, line_end);
  if (line.size() < 9 || line.compare(0, 5, "HTTP/") != 0 || !is_digit(line[5]) || line[6] != '.' ||
      !is_digit(line[7]) || line[8] != ' ') {
    return fail(Error::bad_message, "bad version");
  }
  // The status is exactly three digits: in "HTTP/1.1 2000" the character at index 12 is not a
  // space, so it is refused.
  if (line.size() < 12 || !is_digit(line[9]) || !is_digit(line[10]) || !is_digit(line[11]) ||
      (line.size() > 12 && line[12] != ' ')) {
    return fail(Error::bad_message, "bad status");
  }
  status_ = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  if (line.size() > 13) reason_ = line.substr(13);
  // The length 3 is needed because a view made from the literal alone would end before its NUL.
  if (reason_.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return fail(Error::bad_message, "bad reason");
  }

  // `head` comes without its final empty line, so the last field has no CRLF and ends at
  // head.size(). With no fields at all, `at` starts past the end and the loop is skipped.
  for (std::size_t at = line_end + 2; at < head.size();) {
    const std::size_t end = std::min(head.find("\r\n", at), head.size());
    const std::string_view field = head.substr(at, end - at);
    at = end + 2;
    if (field.empty() || field.find_first_of(std::string_view("\r\n\0", 3)) != npos) {
      return fail(Error::bad_message, "bad field");
    }
    if (field.front() == ' ' || field.front() == '\t') {
      // A continuation of the previous field's value (obsolete line folding).
      if (headers_.empty()) return fail(Error::bad_message, "bad field");
      const std::string_view more = trim_blanks(field);
      if (!more.empty()) {
        std::string& value = headers_.back().second;
        if (!value.empty()) value += ' ';
        value += more;
      }
      continue;
    }
    const std::size_t colon = field.find(':');
    if (colon == 0 || colon == npos) return fail(Error::bad_message, "bad field");
    const std::string_view name = field.substr(0, colon);
    for (char c : name) {
      if (!is_token_char(c)) return fail(Error::bad_message, "bad field");
    }
    headers_.emplace_back(std::string(name), std::string(trim_blanks(field.substr(colon + 1))));
  }

  // How the body is framed: by chunks when that is the final transfer
  // coding, to the close for any other, else by its length ("5" or "5, 5").
  std::optional<std::string_view> coding;
  std::optional<std::size_t> length;
  for (const auto& [name, value] : headers_) {
    if (iequals(name, "Transfer-Encoding")) {
      // A later Transfer-Encoding field replaces an earlier one. The view points into headers_,
      // which must not change until the phase is chosen below.
      coding = last_element(value);
    } else if (iequals(name, "Content-Length")) {
      std::string_view list = value;
      for (;;) {
        const std::size_t comma = list.find(',');
        const std::string_view item = trim_blanks(list.substr(0, comma));
        std::size_t number = 0;
        const auto [stop, problem] = std::from_chars(item.data(), item.data() + item.size(), number);
        // Each element must be a plain number that fits and equals those before it, across
        // repeated fields too. This is checked even where the length is not used in the end.
        if (item.empty() || problem != std::errc() || stop != item.data() + item.size() ||
            (length && *length != number)) {
          return fail(Error::bad_message, "bad Content-Length");
        }
        length = number;
        if (comma == npos) break;
        list.remove_prefix(comma + 1);
      }
    }
  }
  // The order matters: an answer that cannot have a body is done whatever its fields say, and a
  // transfer coding outranks a length.
  if (head_request_ || status_ / 100 == 1 || status_ == 204 || status_ == 304) {
    phase_ = Phase::done;
  } else if (coding) {
    phase_ = iequals(*coding, "chunked") ? Phase::chunk_size : Phase::until_close;
  } else if (length) {
    // Refused before any body byte is taken; the status and fields already read stay available.
    if (*length > body_limit_) return fail(Error::body_limit);
    remaining_ = *length;
    phase_ = *length == 0 ? Phase::done : Phase::length;
  } else {
    phase_ = Phase::until_close;
  }
  return true;
}

bool ResponseParser::take_body(std::string_view bytes) {
  // All or nothing: a piece that does not fit leaves the body as it was. Since the body never
  // grows past the limit, the subtraction cannot wrap.
  if (bytes.size() > body_limit_ - body_.size()) return fail(Error::body_limit);
  body_.append(bytes);
  return true;
}

}  // namespace tolvo::http_detail
