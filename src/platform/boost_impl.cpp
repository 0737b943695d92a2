// Boost.JSON compiled into the program itself, so the binary needs no Boost
// shared library at run time.
#include <boost/json/src.hpp>
