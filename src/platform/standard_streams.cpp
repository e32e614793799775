#include "platform/standard_streams.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ostream>
#include <streambuf>

#include "base/log.hpp"

namespace tolvo {
namespace {

// Unbuffered: every write goes to the C stream at once.
class StdioBuffer final : public std::streambuf {
 public:
  explicit StdioBuffer(std::FILE* file) : file_(file) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    return std::fputc(c, file_) == EOF ? traits_type::eof() : c;
  }
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    return static_cast<std::streamsize>(std::fwrite(data, 1, static_cast<std::size_t>(size), file_));
  }
  int sync() override { return std::fflush(file_) == 0 ? 0 : -1; }

 private:
  std::FILE* file_;
};

struct StandardStreams {
  StdioBuffer out_buffer{stdout};
  StdioBuffer err_buffer{stderr};
  std::ostream out{&out_buffer};
  std::ostream err{&err_buffer};
};

std::atomic<StandardStreams*> made{nullptr};

StandardStreams& streams() {
  // Never destroyed, so that writes from late exit handlers still work.
  static StandardStreams* const instance = [] {
    auto* fresh = new StandardStreams;
    made.store(fresh, std::memory_order_release);
    return fresh;
  }();
  return *instance;
}

}  // namespace

std::ostream& standard_output() { return streams().out; }

std::ostream& standard_error() { return streams().err; }

bool is_standard_output(const std::ostream& stream) {
  const StandardStreams* instance = made.load(std::memory_order_acquire);
  return instance != nullptr && &stream == &instance->out;
}

// Straight to the descriptor: stdio would first allocate its buffer, a page
// of its own for a command that prints one line.
void write_standard_output(std::string_view text) {
  std::fflush(stdout);
  write_all(STDOUT_FILENO, text);
}

}  // namespace tolvo

// Libraries built with <iostream> (Boost.URL) start std::cout and
// the locale from a static object in every run. tolvo never uses std::cout
// and friends (the streams above start on first use), so the executable's
// link sends std::ios_base::Init::Init here, where nothing happens (see
// CMakeLists.txt). Other programs, the tests among them, keep the real one.
extern "C" void __wrap__ZNSt8ios_base4InitC1Ev(void*) {}
