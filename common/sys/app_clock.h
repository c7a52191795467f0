// The application clock: floating seconds of one monotonic clock that starts at its
// first use in the process. Minus infinity stands for "never", so a time compared
// against it makes the work due at once.
#pragma once

#include <limits>

namespace tarvel::sys {

inline constexpr double kNever = -std::numeric_limits<double>::infinity();

double monotonic_seconds();

}  // namespace tarvel::sys
