// The Poisson likelihood of one sample's rows at a given model, private to
// the analysis library: the Poisson fit and the gain profile maximise it.
#pragma once

#include "records/records.h"

namespace lsq::ml {

using records::MAX_COMPONENTS;

// A predicted mean below this (a region channel where a negative coefficient
// cancels nearly all background) is taken as this, so that no weight is
// infinite.
inline constexpr double MEAN_FLOOR = 1e-3;

// One sample's likelihood problem on the rows.
struct Problem {
    int P, C;
    const double* y;             // counts at the rows
    const double* background_t;  // L x T at the rows
    const double* background_tt; // L x T x T: variance of the subtracted background
    const double* response;      // R[j][r] at j * P + r
    const double* unmix;         // M[j][c] at j * C + c: R_j = sum_c M[j][c] (S_c - q_c B_c)
    const double* standard_variance;  // Var(S_c - q_c B_c) at row r: c * P + r
};

struct Solution {
    double b[MAX_COMPONENTS];
    double sd[MAX_COMPONENTS];
    double deviance;
    int iterations;
};

// Predicted mean and variance of every row for coefficients b.
void predict(const Problem& p, const double* b, double* mean, double* variance);
// Poisson deviance of the rows for coefficients b, means below the floor
// taken as the floor.
double deviance_of(const Problem& p, const double* b);
// The likelihood maximum from `start`, with the Fisher deviations and the
// deviance there; mean and variance (P each) receive the rows' at the
// optimum. false when the information is singular or the iteration does not
// settle.
bool maximise(const Problem& p, const double* start, double* mean, double* variance, Solution* out);
// The same, converged when no step exceeds step_tolerance sd (the default
// 1e-3; a profile's far gains need less).
bool maximise(const Problem& p, const double* start, double step_tolerance, double* mean, double* variance,
              Solution* out);

}  // namespace lsq::ml
