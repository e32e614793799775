// Where the tools of a slot find the dispatcher unless told otherwise: it runs
// on the same machine as the slots.
#pragma once

#include <string>

namespace tolvo {

inline constexpr int default_dispatcher_port = 18081;
// "http://127.0.0.1:18081".
inline const std::string default_dispatcher_url =
    "http://127.0.0.1:" + std::to_string(default_dispatcher_port);

}  // namespace tolvo
