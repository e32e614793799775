// Where the tools of a slot find the dispatcher unless told otherwise: it runs
// on the same machine as the slots.
#pragma once

#include <string_view>

namespace tolvo {

inline constexpr int default_dispatcher_port = 18081;
// Written out, so that no command formats them at start-up.
inline constexpr std::string_view default_dispatcher_port_text = "18081";
inline constexpr std::string_view default_dispatcher_url = "http://127.0.0.1:18081";

// Change all three together.
static_assert(default_dispatcher_port == 18081 && default_dispatcher_port_text == "18081");
static_assert(default_dispatcher_url.ends_with(default_dispatcher_port_text));

}  // namespace tolvo
