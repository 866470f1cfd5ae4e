#include "resample/kaiser_design.h"

#include <cmath>

namespace velotone {

double besselI0(double x) noexcept {
    // Power series sum ((x/2)^k / k!)^2: every term is positive, so summing until the terms stop
    // changing the total gives full double precision for the arguments the designs use.
    const double q = 0.25 * x * x;
    double term = 1.0, sum = 1.0;
    for (int k = 1; k < 500; ++k) {
        term *= q / (double(k) * double(k));
        const double next = sum + term;
        if (next == sum) break;
        sum = next;
    }
    return sum;
}

} // namespace velotone
