/*
 * Lets tests run a command against a fake kubectl, using a state directory as the meeting point.
 * The test puts pod files and user records there, env() hands its location to the child process,
 * and afterwards calls() and kcadm_calls() read the recorded argument lists back. run_with() joins
 * these steps for one command.
 */
#include "fakes/kubectl_stand_in.hpp"

#include <cstdlib>
#include <fstream>

#include "platform/process.hpp"

namespace tolvo::fakes {

namespace fs = std::filesystem;

namespace {

// Reads a file of records: a count, then that many arguments, each followed
// by a NUL byte.
std::vector<KubectlStandIn::Argv> read_records(const fs::path& path) {
  // "2", "get", "pods", each ended by a NUL, give one record {get, pods}. A last record cut short
  // is dropped, and the complete ones before it are kept. The count must be a number, since stoul
  // throws on other text.
  const std::string data = e2e::slurp(path);
  std::vector<KubectlStandIn::Argv> records;
  std::size_t at = 0;
  const auto next = [&](std::string& field) {
    const std::size_t end = data.find('\0', at);
    if (end == std::string::npos) return false;
    field = data.substr(at, end - at);
    at = end + 1;
    return true;
  };
  std::string count;
  while (next(count)) {
    KubectlStandIn::Argv argv(static_cast<std::size_t>(std::stoul(count)));
    for (auto& arg : argv) {
      if (!next(arg)) return records;
    }
    records.push_back(std::move(argv));
  }
  return records;
}

}  // namespace

KubectlStandIn::KubectlStandIn(fs::path bin_dir) : bin_dir_(std::move(bin_dir)), state_("kubectl") {
  fs::create_directories(state_.path() / "pod");
}

std::vector<std::string> KubectlStandIn::env(std::vector<std::string> extra) const {
  const char* path = std::getenv("PATH");
  std::vector<std::string> entries = {"FAKE_KUBECTL_DIR=" + state_.path().string()};
  bool own_path = false;  // a test that gives PATH hides the stand-in
  for (const auto& entry : extra) own_path = own_path || entry.starts_with("PATH=");
  if (!own_path) entries.push_back("PATH=" + bin_dir_.string() + ":" + (path ? path : "/usr/bin:/bin"));
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

void KubectlStandIn::put_pod_file(const std::string& pod_path, const std::string& bytes) const {
  // The path is joined as text because `/` with an absolute right side would discard the state
  // directory. "/var/log/a" lands in pod/var/log/a, so pod_path has to start with a slash.
  const fs::path file = state_.path() / ("pod" + pod_path);
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

bool KubectlStandIn::put_compressed_log(const std::string& pod_path, const std::string& text) const {
  Launch zstd;
  zstd.argv = {"zstd", "-q", "-c", "-"};
  zstd.stdin_bytes = text;
  auto compressed = run_process(zstd);
  // Without a result from zstd no pod file is written, and the test learns of it from the return
  // value.
  if (!compressed) return false;
  put_pod_file(pod_path, compressed->out);
  return true;
}

void KubectlStandIn::add_mas_user(const std::string& username) const {
  std::ofstream(state_.path() / "mas-users", std::ios::app) << username << "\tExisting\n";
}

std::string KubectlStandIn::mas_users() const { return e2e::slurp(state_.path() / "mas-users"); }

std::vector<KubectlStandIn::Argv> KubectlStandIn::calls() const { return read_records(state_.path() / "calls"); }

std::vector<KubectlStandIn::Argv> KubectlStandIn::kcadm_calls() const {
  return read_records(state_.path() / "kcadm-calls");
}

e2e::Outcome run_with(const KubectlStandIn& kubectl, const std::string& tolvo, std::vector<std::string> args,
                      std::vector<std::string> extra_env) {
  // The program becomes argv[0], ahead of the caller's arguments.
  args.insert(args.begin(), tolvo);
  e2e::Child child({.argv = std::move(args),
                    .output_dir = kubectl.state_dir(),
                    .env = kubectl.env(std::move(extra_env))});
  return child.outcome();
}

}  // namespace tolvo::fakes
