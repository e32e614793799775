// The process's standard output and error as streams, made on first use.
//
// A command that never writes through a stream never starts the stream
// library: its locale set-up costs a short command more page faults than all
// the rest of its start-up. Both streams write straight through C stdio, so
// they keep their order with anything written there.
#pragma once

#include <iosfwd>
#include <string_view>

namespace tolvo {

std::ostream& standard_output();
std::ostream& standard_error();
// True when `stream` is standard_output().
bool is_standard_output(const std::ostream& stream);
// Writes to standard output after whatever C stdio holds for it, without a
// stream, and without stdio's buffer when nothing else wrote there.
void write_standard_output(std::string_view text);

}  // namespace tolvo
