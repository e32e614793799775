#include "fakes/prism.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include "platform/http_client.hpp"

namespace tolvo::fakes {

namespace fs = std::filesystem;

std::string PrismMock::executable() {
  if (const char* given = ::getenv("TOLVO_PRISM"); given && *given) return given;
  const fs::path local = fs::path(TOLVO_SOURCE_DIR) / "tests/prism/node_modules/.bin/prism";
  return ::access(local.c_str(), X_OK) == 0 ? local.string() : std::string();
}

namespace {

// The main checkout of a linked git worktree (whose .git is a file naming
// <main>/.git/worktrees/<name>); empty for a checkout of its own.
fs::path main_checkout(const fs::path& checkout) {
  std::ifstream dot_git(checkout / ".git");
  std::string line;
  if (!std::getline(dot_git, line) || !line.starts_with("gitdir: ")) return {};
  const fs::path gitdir = checkout / line.substr(8);  // as given when absolute
  std::ifstream commondir_file(gitdir / "commondir");
  std::string commondir;
  if (!std::getline(commondir_file, commondir) || commondir.empty()) return {};
  const fs::path common = (gitdir / commondir).lexically_normal();  // <main>/.git/
  return (common.has_filename() ? common : common.parent_path()).parent_path();
}

// The repository a clone was made from, when that is a folder on this
// machine (remote "origin" with a local path); empty otherwise.
fs::path local_origin(const fs::path& checkout) {
  std::ifstream config(checkout / ".git/config");
  bool in_origin = false;
  for (std::string line; std::getline(config, line);) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    const std::string_view text = std::string_view(line).substr(start);
    if (text.starts_with('[')) {
      in_origin = text.starts_with("[remote \"origin\"]");
    } else if (in_origin && text.starts_with("url")) {
      const auto equals = text.find('=');
      if (equals == std::string_view::npos) continue;
      std::string_view url = text.substr(equals + 1);
      url.remove_prefix(std::min(url.find_first_not_of(' '), url.size()));
      if (url.starts_with("file://")) url.remove_prefix(7);
      if (!url.starts_with('/')) return {};
      // "/src/tolvo/.", "/src/tolvo/" and "/src/tolvo/.git" name one checkout.
      fs::path origin = fs::path(url).lexically_normal();
      if (!origin.has_filename()) origin = origin.parent_path();
      if (origin.filename() == ".git") origin = origin.parent_path();
      return origin;
    }
  }
  return {};
}

}  // namespace

std::string PrismMock::contract(const std::string& name) {
  if (const char* dir = ::getenv("TOLVO_CONTRACTS_DIR"); dir && *dir) return (fs::path(dir) / name).string();
  const fs::path checkout = TOLVO_SOURCE_DIR;
  const fs::path beside = (checkout.parent_path() / "shared/contracts" / name).lexically_normal();
  if (fs::exists(beside)) return beside.string();
  // A linked worktree, or a clone of a checkout on this machine, may live
  // elsewhere: the contracts are beside the checkout it came from.
  for (const fs::path& origin : {main_checkout(checkout), local_origin(checkout)}) {
    if (origin.empty()) continue;
    const fs::path shared = (origin.parent_path() / "shared/contracts" / name).lexically_normal();
    if (fs::exists(shared)) return shared.string();
  }
  return beside.string();
}

bool PrismMock::required() {
  const char* ci = ::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

PrismMock::PrismMock(const std::string& contract_name) {
  // The contracts are part of the checkout's surroundings: without them the
  // check cannot mean anything, wherever it runs.
  const std::string file = contract(contract_name);
  if (!fs::exists(file)) {
    error_ = "contract " + file + " is missing: set TOLVO_CONTRACTS_DIR to the folder that holds it";
    contract_missing_ = true;
    return;
  }
  const std::string prism = executable();
  if (prism.empty()) {
    error_ = "prism is not installed: run make contracts (or set TOLVO_PRISM)";
    return;
  }
  port_ = static_cast<std::uint16_t>(e2e::free_port());
  dir_ = std::make_unique<e2e::TempDir>("tolvo-prism");
  child_ = std::make_unique<e2e::Child>(e2e::ChildOptions{
      .argv = {prism, "mock", "-h", "127.0.0.1", "-p", std::to_string(port_), file},
      .output_dir = dir_->path()});
  // Ready once it answers anything; a large contract takes some seconds to load.
  HttpClient client(std::chrono::seconds(10));
  for (int attempt = 0; attempt < 600; ++attempt) {
    if (client.get(url() + "/")) return;
    if (!child_->running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  error_ = "prism did not start: " + child_->err() + child_->out();
}

PrismMock::~PrismMock() = default;

std::string PrismMock::log() const { return child_ ? child_->out() + child_->err() : std::string(); }

}  // namespace tolvo::fakes
