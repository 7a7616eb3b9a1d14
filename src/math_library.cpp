// The C math library, loaded on first use. SQLite's SQL math functions and a few of ours call the
// functions defined here, which forward to it: listed by the executable, it was mapped and its
// symbols looked up at every start of the console modes the coding agents start on each hook.

#include <dlfcn.h>

#include <cmath>

#include "base/dynamic_library.hpp"

namespace {

void* libm() noexcept {
  static void* const lib = torvel::base::open_library_or_exit("libm.so.6", "the C math library");
  return lib;
}

}  // namespace

#define TORVEL_MATH_1(name) TORVEL_FORWARD(libm, double, name, (double x) noexcept, (x))
#define TORVEL_MATH_2(name) TORVEL_FORWARD(libm, double, name, (double x, double y) noexcept, (x, y))

TORVEL_MATH_1(acos)
TORVEL_MATH_1(acosh)
TORVEL_MATH_1(asin)
TORVEL_MATH_1(asinh)
TORVEL_MATH_1(atan)
TORVEL_MATH_2(atan2)
TORVEL_MATH_1(atanh)
TORVEL_MATH_1(cos)
TORVEL_MATH_1(cosh)
TORVEL_MATH_1(exp)
TORVEL_MATH_2(fmod)
TORVEL_MATH_1(log)
TORVEL_MATH_1(log10)
TORVEL_FORWARD(libm, long, lround, (double x) noexcept, (x))
TORVEL_MATH_2(pow)
TORVEL_MATH_1(round)
TORVEL_MATH_1(sin)
TORVEL_MATH_1(sinh)
TORVEL_MATH_1(sqrt)
TORVEL_MATH_1(tan)
TORVEL_MATH_1(tanh)
TORVEL_MATH_1(trunc)
