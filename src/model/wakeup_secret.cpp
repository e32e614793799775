/*
 * Keeps one random secret per service in a file of the configuration folder and builds the URL
 * that carries it. delivery_url ties the steps together: it loads the secret or makes it, puts it
 * behind the /wakeup path, and notes the plain URL to retire when the secret is new. Making a
 * secret is a race that one process wins through link; the others read the winner's file. What is
 * read from disk must have the right length and alphabet, or the caller gets an error and the file
 * is left alone.
 */
#include "model/wakeup_secret.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/text.hpp"
#include "model/config_folder.hpp"
#include "platform/files.hpp"

namespace tolvo {
namespace {

// Exactly 64 characters, so each 6-bit value from 0 to 63 is a valid index.
constexpr std::string_view url_safe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool is_secret(std::string_view text) {
  return text.size() == wakeup_secret_length &&
         std::all_of(text.begin(), text.end(), [](char c) { return url_safe.find(c) != std::string_view::npos; });
}

Result<std::string> random_secret() {
  // 24 random bytes, 6 bits per character.
  std::array<unsigned char, wakeup_secret_length * 6 / 8> bytes{};
  std::size_t have = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until the array is full.
  while (have < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + have, bytes.size() - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("getrandom: " + errno_text(errno));
    }
    have += static_cast<std::size_t>(n);
  }
  std::string secret;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes become four characters: 00 10 83 (hex) splits into the values 0, 1, 2, 3 and
    // gives ABCD. The 24 bytes make 8 such groups, hence 32 characters with nothing left over.
    const unsigned group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) secret += url_safe[(group >> shift) & 63];
  }
  return secret;
}

Result<std::string> checked(std::string text, const std::string& path) {
  // Trimming accepts a file that ends in a newline. The error below names the path but does not
  // repeat the content.
  std::string secret = trim(text);
  if (!is_secret(secret)) {
    return fail("wakeup secret " + path + ": expected " + std::to_string(wakeup_secret_length) +
                " URL-safe characters");
  }
  return secret;
}

// The file as written: 0600, no symbolic link followed.
Result<std::optional<std::string>> read_secret_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as "no secret yet". Any other failure, a symbolic link included,
    // is an error, so the caller does not go on to make a new secret.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail("wakeup secret " + path + ": " + errno_text(errno));
  }
  std::string text;
  char buffer[256];
  // Declared outside the loop because its last value tells a read error (below 0) from the end of
  // the file. The loop takes in no more than 4096 bytes.
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 4096) text.append(buffer, static_cast<std::size_t>(n));
  // close may overwrite errno.
  const int read_errno = errno;
  ::close(fd);
  if (n < 0) return fail("wakeup secret " + path + ": " + errno_text(read_errno));
  auto secret = checked(std::move(text), path);
  if (!secret) return fail(secret.error());
  return std::optional<std::string>(std::move(*secret));
}

}  // namespace

std::string listener_secret_file(std::string_view slot, int port) {
  if (slot.empty()) return "wakeup-secret-port-" + std::to_string(port);
  return "wakeup-secret-" + std::string(slot);
}

std::string dispatcher_secret_file(int port) { return "wakeup-secret-dispatcher-" + std::to_string(port); }

Result<std::optional<std::string>> read_wakeup_secret(std::string_view file_name) {
  return read_secret_file(config_path(file_name));
}

Result<WakeupSecret> load_or_create_wakeup_secret(std::string_view file_name) {
  // The name is appended to the configuration folder, so a slash or a dot name could lead out of
  // it.
  if (file_name.find('/') != std::string_view::npos || file_name == "." || file_name == "..") {
    return fail("wakeup secret: " + quote(file_name) + " cannot name a file");
  }
  const std::string path = config_path(file_name);
  auto existing = read_secret_file(path);
  if (!existing) return fail(existing.error());
  if (*existing) return WakeupSecret{std::move(**existing), false};

  const std::string folder = path.substr(0, path.rfind('/'));
  if (auto made = make_dirs(folder, 0700); !made) return fail_wrap("wakeup secret " + path, made.error());
  auto secret = random_secret();
  if (!secret) return fail_wrap("wakeup secret " + path, secret.error());
  // Written whole under a temporary name, then linked into place: link fails
  // when the name exists, so a start that lost the race reads the winner's.
  std::string temporary = path + ".XXXXXX";
  // mkostemp writes the chosen name into temporary, and the link and unlink calls below use that
  // name.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return fail("wakeup secret " + path + ": " + errno_text(errno));
  // The mode is set before the secret is written, and the data is flushed before the file gets its
  // final name. A short write counts as a failure.
  const bool written = ::fchmod(fd, 0600) == 0 &&
                       ::write(fd, secret->data(), secret->size()) == static_cast<ssize_t>(secret->size()) &&
                       ::fsync(fd) == 0;
  const int write_errno = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temporary.c_str());
    return fail("wakeup secret " + path + ": " + errno_text(write_errno));
  }
  const bool linked = ::link(temporary.c_str(), path.c_str()) == 0;
  const int link_errno = errno;
  ::unlink(temporary.c_str());
  // The file lives on under its final name after the temporary one is removed. Only the process
  // whose link succeeded reports created as true.
  if (linked) return WakeupSecret{std::move(*secret), true};
  if (link_errno != EEXIST) return fail("wakeup secret " + path + ": " + errno_text(link_errno));
  auto winner = read_secret_file(path);
  if (!winner) return fail(winner.error());
  if (!*winner) return fail("wakeup secret " + path + ": removed while being made");
  return WakeupSecret{std::move(**winner), false};
}

std::optional<std::string> secret_wakeup_url(std::string_view url, std::string_view secret) {
  auto parsed = boost::urls::parse_uri(url);
  // The path must match to the letter, so /wakeup/ with a slash at the end gets nullopt.
  if (!parsed || parsed->encoded_path() != "/wakeup") return std::nullopt;
  boost::urls::url with_secret(*parsed);
  // Replaces the path alone; host, port and query stay. The characters of a generated secret need
  // no escaping here.
  with_secret.set_encoded_path("/wakeup/" + std::string(secret));
  return std::string(with_secret.buffer());
}

std::string mask_secret(std::string text, std::string_view secret) {
  // find matches an empty text at every position, so the loop below would not end.
  if (secret.empty()) return text;
  // The search goes on after the three stars just written, so each occurrence is replaced once.
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

}  // namespace tolvo

namespace tolvo {

Result<DeliveryUrl> delivery_url(std::string_view plain_url, std::string_view secret_file) {
  auto secret = load_or_create_wakeup_secret(secret_file);
  if (!secret) return fail(secret.error());
  DeliveryUrl delivery;
  delivery.secret = std::move(secret->value);
  delivery.last_registration_file = config_path(std::string(secret_file) + ".registration");
  // The secret is loaded even when the URL cannot carry it; has_secret then stays false and the
  // plain URL is used.
  if (auto url = secret_wakeup_url(plain_url, delivery.secret)) {
    delivery.url = std::move(*url);
    delivery.has_secret = true;
    // Set only in the run that made the secret. A later start finds the file, so created is false
    // and there is nothing to retire.
    if (secret->created) delivery.retire = std::string(plain_url);
  } else {
    delivery.url = std::string(plain_url);
  }
  return delivery;
}

}  // namespace tolvo
