/*
 * Checks the response parser on literal wire texts: what it accepts, how it stores fields, what it
 * refuses and where its limits bite. feed() builds a parser, hands it the text in pieces of a
 * chosen size and returns it for inspection. The tables of cases are mostly run at several piece
 * sizes, because the result must not depend on where the input was split. Whether the end of the
 * connection is signalled is part of each case, which separates answers that end by themselves
 * from those that need the close.
 */
#include "platform/http_response_parser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/http_server.hpp"

namespace tolvo::http_detail {
namespace {

// Defaults of 1 MiB each, far above any text here, so that a limit plays a part only in the test
// that sets its own.
struct Limits {
  std::size_t header = 1 << 20;
  std::size_t body = 1 << 20;
};

// Feeds `wire` in pieces of `piece` bytes, then the end of the connection
// when `eof` (and the answer is not whole yet).
ResponseParser feed(std::string_view wire, std::size_t piece, bool eof, bool head_request = false,
                    Limits limits = {}) {
  ResponseParser parser(limits.header, limits.body, head_request);
  // Stops at the first error but goes on after done(), so bytes behind a finished answer are still
  // offered. `piece` must not be 0, or the loop would not advance.
  for (std::size_t at = 0; at < wire.size() && parser.error() == ResponseParser::Error::none; at += piece) {
    parser.put(wire.substr(at, std::min(piece, wire.size() - at)));
  }
  // After an error put_eof() changes nothing, so the error seen by the caller is the one that
  // stopped the loop.
  if (eof && !parser.done()) parser.put_eof();
  return parser;
}

TEST(ResponseParser, ReadsEveryFramingWhateverPiecesItArrivesIn) {
  struct Case {
    std::string name, wire;
    std::string body;
    // The members from here on have defaults, so a row names only what differs from a plain 200 OK
    // that ends by itself.
    bool needs_eof = false;  // whole only once the connection ends
    bool head_request = false;
    int status = 200;
    std::string reason = "OK";
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hex: "A" announces the 10 bytes "0123456789" and "B" the 11 bytes
  // "0123456789a". In "chunked over a length" the 99 must be ignored, or the parser would wait for
  // bytes that never come.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfour", "four"},
      {"length, and bytes after it", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfourHTTP/1.1 500", "four"},
      {"length zero", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
      {"a repeated length", "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\nContent-Length: 3\r\n\r\nabc", "abc"},
      {"chunks with extensions and trailers",
       chunked + "3;name=value\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n", "abc0123456789"},
      {"chunks, upper-case sizes", chunked + "B\r\n0123456789a\r\n0\r\n\r\n", "0123456789a"},
      {"chunked as the final coding",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", "ok"},
      {"chunked over a length", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "2\r\nok\r\n0\r\n\r\n",
       "ok"},
      {"another coding runs to the close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nraw", "raw", true},
      {"no length runs to the close", "HTTP/1.0 200 OK\r\n\r\nuntil the end", "until the end", true},
      {"the answer to HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "", false, true},
      {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", "", false, false, 204,
       "No Content"},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\n\r\n", "", false, false, 304, "Not Modified"},
      {"no reason", "HTTP/1.1 404\r\nContent-Length: 1\r\n\r\nx", "x", false, false, 404, ""},
      {"an empty reason", "HTTP/1.1 503 \r\nContent-Length: 1\r\n\r\nx", "x", false, false, 503, ""},
  };
  for (const auto& c : cases) {
    // Whole, the text runs through all phases in one call; single bytes split every CRLF and size
    // line; sevens mix the end of one part with the start of the next.
    for (std::size_t piece : {c.wire.size(), std::size_t{1}, std::size_t{7}}) {
      auto parser = feed(c.wire, piece, c.needs_eof, c.head_request);
      const std::string where = c.name + ", pieces of " + std::to_string(piece);
      ASSERT_EQ(parser.error(), ResponseParser::Error::none) << where << ": " << parser.error_text();
      EXPECT_TRUE(parser.done()) << where;
      EXPECT_EQ(parser.status(), c.status) << where;
      EXPECT_EQ(parser.reason(), c.reason) << where;
      EXPECT_EQ(parser.body(), c.body) << where;
    }
    // The same text without the close must stay unfinished, which shows that it was the end of the
    // connection that completed it.
    if (c.needs_eof) {
      EXPECT_FALSE(feed(c.wire, c.wire.size(), false).done()) << c.name << ": whole before the close";
    }
  }
}

// Fed byte by byte, so the end of the head is found across many calls. Names keep their case,
// values lose the blanks around them, and the folded line joins with a single space: "first" and "
// \t second " become "first second".
TEST(ResponseParser, KeepsFieldsAsSentTrimmedAndUnfolded) {
  auto parser = feed("HTTP/1.1 200 OK\r\nX-Answer:  yes \r\ncontent-type:text/plain\r\nX-Long: first\r\n"
                     " \t second \r\nContent-Length: 0\r\n\r\n",
                     1, false);
  ASSERT_TRUE(parser.done()) << parser.error_text();
  const Headers expected = {
      {"X-Answer", "yes"}, {"content-type", "text/plain"}, {"X-Long", "first second"}, {"Content-Length", "0"}};
  EXPECT_EQ(parser.headers(), expected);
}

TEST(ResponseParser, RefusesWhatIsNotAWholeAnswer) {
  struct Case {
    std::string name, wire;
    ResponseParser::Error error;
    std::string text;
    // True for the texts that are merely cut short, where only the close reveals the error. The
    // malformed ones set it to false, as they must fail from their bytes alone.
    bool eof = true;
  };
  using E = ResponseParser::Error;
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // A malformed head is reported only once its empty line has arrived, so those rows carry one.
  // The two oversized numbers differ on purpose: as a Content-Length it is a bad message, as a
  // chunk size it is over the body limit.
  const Case cases[] = {
      {"cut in the head", "HTTP/1.1 200 OK\r\nContent-Le", E::partial_message, "partial message"},
      {"cut in a body with a length", ok + "Content-Length: 10\r\n\r\nshort", E::partial_message,
       "partial message"},
      {"cut in a chunk", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nab", E::partial_message, "partial message"},
      {"cut before the last chunk", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", E::partial_message,
       "partial message"},
      {"not HTTP", "HTTX/1.1 200 OK\r\n\r\n", E::bad_message, "bad version", false},
      {"a short status", "HTTP/1.1 20\r\n\r\n", E::bad_message, "bad status", false},
      {"a status of letters", "HTTP/1.1 2x0 OK\r\n\r\n", E::bad_message, "bad status", false},
      {"a status of four digits", "HTTP/1.1 2000 OK\r\n\r\n", E::bad_message, "bad status", false},
      {"a field without a colon", ok + "Broken\r\n\r\n", E::bad_message, "bad field", false},
      {"a space in a field name", ok + "Bad Name: x\r\n\r\n", E::bad_message, "bad field", false},
      {"a fold before any field", ok + " folded\r\n\r\n", E::bad_message, "bad field", false},
      {"a bare line feed in a value", ok + "X: a\nb\r\n\r\n", E::bad_message, "bad field", false},
      {"lengths that differ", ok + "Content-Length: 4, 5\r\n\r\n", E::bad_message, "bad Content-Length", false},
      {"a negative length", ok + "Content-Length: -1\r\n\r\n", E::bad_message, "bad Content-Length", false},
      {"an empty length", ok + "Content-Length:\r\n\r\n", E::bad_message, "bad Content-Length", false},
      {"a length past 64 bits", ok + "Content-Length: 99999999999999999999999\r\n\r\n", E::bad_message,
       "bad Content-Length", false},
      {"a chunk size of letters", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", E::bad_message, "bad chunk",
       false},
      {"a chunk without its line end", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nabXX", E::bad_message,
       "bad chunk", false},
      {"a chunk size past 64 bits", ok + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffffff\r\n",
       E::body_limit, "body limit exceeded", false},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {c.wire.size(), std::size_t{1}}) {
      auto parser = feed(c.wire, piece, c.eof);
      const std::string where = c.name + ", pieces of " + std::to_string(piece);
      EXPECT_EQ(parser.error(), c.error) << where;
      EXPECT_EQ(parser.error_text(), c.text) << where;
      EXPECT_FALSE(parser.done()) << where;
      // An error is final: later bytes are turned away whatever they hold.
      EXPECT_FALSE(parser.put("more")) << where << ": read on after an error";
    }
  }
}

TEST(ResponseParser, HoldsTheHeadAndTheBodyToTheirLimits) {
  // 64 bytes for the head, and again for the trailers, and 8 for the body.
  const Limits small{64, 8};
  using E = ResponseParser::Error;
  struct Case {
    std::string name, wire;
    E error;
    std::string body_kept;  // as far as it came
  };
  const std::string ok = "HTTP/1.1 500 Boom\r\n";
  // The status line takes 19 bytes and the long field 83, so those heads pass 64 with or without
  // their empty line. In the trailer row the head is only 49 bytes and passes; the trailers are
  // measured on their own and fail at 83, after the body "x" was kept.
  const Case cases[] = {
      {"a head over its limit", ok + "X: " + std::string(80, 'h') + "\r\n\r\n", E::header_limit, ""},
      {"a head over its limit, unfinished", ok + "X: " + std::string(80, 'h'), E::header_limit, ""},
      {"trailers over the head's limit",
       ok + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX: " + std::string(80, 't'), E::header_limit, "x"},
      {"a length over the body's limit", ok + "Content-Length: 9\r\n\r\n", E::body_limit, ""},
      {"chunks over the body's limit", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n4\r\n6789\r\n",
       E::body_limit, "12345"},
      {"a body to the close over the limit", "HTTP/1.0 500 Boom\r\n\r\n123456789", E::body_limit, ""},
  };
  for (const auto& c : cases) {
    // Fed whole, which the kept bodies rely on: the nine bytes that run to the close come as one
    // piece and are refused together, leaving nothing. Smaller pieces would leave those that still
    // fitted.
    auto parser = feed(c.wire, c.wire.size(), false, false, small);
    EXPECT_EQ(parser.error(), c.error) << c.name << ": " << parser.error_text();
    EXPECT_EQ(parser.body(), c.body_kept) << c.name;
    // The status line was parsed before the body was measured. A head over its limit is never
    // parsed, so no status is expected there.
    if (c.error == E::body_limit) {
      EXPECT_EQ(parser.status(), 500) << c.name << ": the status stays known";
    }
  }
  // Exactly at the limits is within them.
  auto full = feed("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n12345678", 3, false, false, {64, 8});
  // The head is 38 bytes long, so pieces of 3 bring the body as 1, 3, 3 and 1 bytes; the last one
  // fills it to exactly 8 and must still be accepted.
  EXPECT_TRUE(full.done()) << full.error_text();
}

}  // namespace
}  // namespace tolvo::http_detail
