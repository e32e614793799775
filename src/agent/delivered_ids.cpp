/*
 * Reads dispatch ids out of message bodies and keeps a bounded record of them, which can be
 * refilled from the tail of an earlier log. A set answers lookups while a deque holds the same ids
 * in order of arrival, so the oldest can be dropped.
 */
#include "agent/delivered_ids.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.hpp"

namespace tolvo {

std::string dispatch_id_of(std::string_view body) {
  // Most events carry no id: they are not decoded for it.
  if (body.find("\"dispatch_id\"") == std::string_view::npos) return "";
  auto value = decode(body);
  if (!value) return "";
  auto object = ObjectReader::of(*value, "dispatch message");
  if (!object) return "";
  auto id = object->text("dispatch_id");
  return id ? std::move(*id) : std::string();
}

void DeliveredIds::add(const std::string& id) {
  // A repeated id leaves both containers alone and does not become newer: with capacity 2, adding
  // a, b, a, c evicts a and keeps b and c.
  if (!ids_.insert(id).second) return;
  order_.push_back(id);
  if (order_.size() > capacity_) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
}

void DeliveredIds::remember_from_log(const std::string& path, std::size_t tail_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  std::string text;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    const off_t size = info.st_size;
    // A 250-byte log with a tail of 100 is read from offset 150; a shorter log is read from 0.
    const off_t from = size > static_cast<off_t>(tail_bytes) ? size - static_cast<off_t>(tail_bytes) : 0;
    text.resize(static_cast<std::size_t>(size - from));
    std::size_t got = 0;
    // pread may return less than asked, so it is repeated until the tail is full, the file ends or
    // a read fails.
    while (got < text.size()) {
      const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, from + static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    // The first line may be cut by the tail: only whole lines count.
    if (from > 0) text.erase(0, text.find('\n') == std::string::npos ? text.size() : text.find('\n') + 1);
  }
  ::close(fd);
  constexpr std::string_view prefix = "WAKEUP ";
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line without its end was not delivered
    std::string_view line(text.data() + start, end - start);
    if (line.starts_with(prefix)) {
      if (std::string id = dispatch_id_of(line.substr(prefix.size())); !id.empty()) add(id);
    }
    start = end + 1;
  }
}

}  // namespace tolvo
