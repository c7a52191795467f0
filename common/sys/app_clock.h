// The application clock: floating seconds of one monotonic clock that starts at its
// first use in the process. Minus infinity stands for "never", so a time compared
// against it makes the work due at once.
#pragma once

#include <limits>

namespace tarvel::sys {

inline constexpr double kNever = -std::numeric_limits<double>::infinity();

double app_clock_seconds();

// The wall clock: seconds since 1970 with a fraction (negative before 1970).
double unix_time_seconds();

}  // namespace tarvel::sys
