// Boost.URL compiled with the program, not linked from its archive: built
// with a section per function like the rest, its functions can be dropped
// when unused and placed with the code that runs them at start-up.
#include <boost/url/src.hpp>
