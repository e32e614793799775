// System error texts as network errors print them: "connection refused",
// "address already in use" (strerror with a lower-case first letter).
#pragma once

#include <cstring>
#include <string>

namespace tolvo {

inline std::string errno_text(int code) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be `buffer`.
  std::string text = ::strerror_r(code, buffer, sizeof buffer);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace tolvo
