// `tolvo ci logs`: runs of a pull request, branch or main; the tasks of a
// run; task logs read from the Forgejo pod.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "base/error.hpp"

namespace tolvo {

struct CiLogsFlags {
  std::string host;
  std::string repo;
  std::string ns;
  std::string deployment;
  std::string container;
  std::string log_prefix;
  int pr = 0;
  std::string branch;
  std::int64_t run = 0;
  std::int64_t task = 0;
  bool logs = false;
};

Result<void> run_ci_logs(const CiLogsFlags& flags, std::ostream& out, std::ostream& err);

}  // namespace tolvo
