// Percent-encoding of the parts of a URL that come from outside (repository,
// room and user names, query values), so that they cannot change which
// endpoint is called.
#pragma once

#include <string>
#include <string_view>

namespace tolvo {

// Escapes one URL path segment: letters, digits and - _ . ~ $ & + : = @ stay,
// every other byte becomes %XX (upper-case hex).
std::string escape_path_segment(std::string_view segment);

// Escapes one path segment keeping every path character (letters, digits,
// - . _ ~ ! $ & ' ( ) * + , ; = : @); the dot segments "." and ".." are
// encoded too, so that no client or proxy folds them.
std::string escape_pchar_segment(std::string_view segment);

// Escapes a query key or value: letters, digits and - _ . ~ stay, space
// becomes "+", every other byte %XX.
std::string escape_query_component(std::string_view component);

}  // namespace tolvo
