// Detached threads with a stack size of their own, independent of the stack
// limit the process was started with (glibc sizes thread stacks by it).
#pragma once

#include <cstddef>
#include <functional>

namespace tolvo {

// Room for the deepest JSON the services accept (json_max_depth levels) many
// times over, whatever `ulimit -s` says.
inline constexpr std::size_t service_thread_stack = 4u << 20;

// Runs `task` on a new detached thread with `stack` bytes of stack. Throws
// std::system_error when the thread cannot be started, as std::thread does.
void start_service_thread(std::function<void()> task, std::size_t stack = service_thread_stack);

}  // namespace tolvo
