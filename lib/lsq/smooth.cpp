// Noise reduction over a run (smooth.h): the decomposition by Eigen's
// self-adjoint eigensolvers, the reconstruction and the linear fit of a
// reconstructed spectrum with its covariance.
//
// The spectra are decomposed as measured, each at its own gain, not
// gain-corrected first: at one-second counts a point's own gain is known only
// to some 0.003, and correcting by it would put that error and the
// interpolation's correlated noise into the components. A slow gain drift
// changes a spectrum by its gain derivative, a shape the data hold like any
// other, so it takes a component of its own (or two) above the noise, and
// the fit then brings the model onto each sample's scale as the Poisson fit
// does.
#include "lsq/smooth.h"

#include <algorithm>
#include <cmath>
#include <new>

#include <Eigen/Dense>

#include "lsq/small_matrix.h"

namespace lsq {

namespace {

using Eigen::Index;
using Eigen::Map;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// Spectra gathered before one block update of the second moments.
constexpr int BLOCK = 64;

void flush(int channels, std::vector<double>* block, int* pending, std::vector<double>* second) {
    if (*pending == 0) return;
    Map<MatrixXd> s(second->data(), channels, channels);
    Map<MatrixXd> b(block->data(), channels, *pending);
    s.selfadjointView<Eigen::Lower>().rankUpdate(b);
    *pending = 0;
}

// The full symmetric matrix of a lower triangle of sums.
MatrixXd symmetric(const std::vector<double>& lower, int channels) {
    Map<const MatrixXd> s(lower.data(), channels, channels);
    MatrixXd full = s.selfadjointView<Eigen::Lower>();
    return full;
}

}  // namespace

int smooth_start(SmoothMethod method, int channels, SmoothAccumulator* sums) {
    try {
        *sums = SmoothAccumulator{};
        sums->method = method;
        sums->channels = channels;
        const std::size_t W = static_cast<std::size_t>(channels);
        sums->sum.assign(W, 0.0);
        sums->second.assign(W * W, 0.0);
        sums->block.assign(W * BLOCK, 0.0);
        if (method == SmoothMethod::mnf) {
            sums->difference.assign(W * W, 0.0);
            sums->previous.assign(W, 0.0);
            sums->block_difference.assign(W * BLOCK, 0.0);
        }
    } catch (const std::bad_alloc&) {
        *sums = SmoothAccumulator{};
        return -1;
    }
    return 0;
}

void smooth_add(SmoothAccumulator* sums, const int32_t* counts) {
    const int W = sums->channels;
    const std::size_t Wz = static_cast<std::size_t>(W);
    double* column = sums->block.data() + static_cast<std::size_t>(sums->pending) * Wz;
    for (int i = 0; i < W; ++i) {
        column[i] = static_cast<double>(counts[i]);
        sums->sum[static_cast<std::size_t>(i)] += column[i];
    }
    if (sums->method == SmoothMethod::mnf) {
        if (sums->spectra > 0) {
            double* d = sums->block_difference.data() + static_cast<std::size_t>(sums->pending_difference) * Wz;
            for (int i = 0; i < W; ++i) d[i] = column[i] - sums->previous[static_cast<std::size_t>(i)];
            if (++sums->pending_difference == BLOCK)
                flush(W, &sums->block_difference, &sums->pending_difference, &sums->difference);
        }
        std::copy(column, column + W, sums->previous.begin());
    }
    ++sums->spectra;
    if (++sums->pending == BLOCK) flush(W, &sums->block, &sums->pending, &sums->second);
}

int smooth_complement(const SmoothAccumulator& whole, const SmoothAccumulator& part, SmoothAccumulator* out) {
    if (whole.method != part.method || whole.channels != part.channels || part.spectra > whole.spectra) return -1;
    try {
        SmoothAccumulator a = whole, b = part;
        const int W = a.channels;
        flush(W, &a.block, &a.pending, &a.second);
        flush(W, &b.block, &b.pending, &b.second);
        if (a.method == SmoothMethod::mnf) {
            flush(W, &a.block_difference, &a.pending_difference, &a.difference);
            flush(W, &b.block_difference, &b.pending_difference, &b.difference);
        }
        for (std::size_t i = 0; i < a.sum.size(); ++i) a.sum[i] -= b.sum[i];
        for (std::size_t i = 0; i < a.second.size(); ++i) a.second[i] -= b.second[i];
        // (Counts are whole numbers: the sums subtract exactly.) The noise
        // is the same in every fold, and a fold's neighbours are not the
        // run's: MNF keeps the whole run's estimate from its neighbours,
        // rescaled to the count the decomposition divides by.
        const std::size_t n = whole.spectra - part.spectra;
        if (a.method == SmoothMethod::mnf && whole.spectra > 1 && n > 1) {
            const double scale = static_cast<double>(n - 1) / static_cast<double>(whole.spectra - 1);
            for (double& v : a.difference) v *= scale;
        }
        a.spectra = n;
        *out = std::move(a);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

records::Status smooth_decompose(const SmoothAccumulator& input, int components, SmoothComponents* out) {
    if (input.spectra < 2) return records::Status::failure("fewer than two spectra to decompose");
    try {
        SmoothAccumulator sums = input;
        const int W = sums.channels;
        flush(W, &sums.block, &sums.pending, &sums.second);
        if (sums.method == SmoothMethod::mnf) flush(W, &sums.block_difference, &sums.pending_difference, &sums.difference);
        const double n = static_cast<double>(sums.spectra);
        // Only channels that ever counted take part; the others reconstruct as 0.
        std::vector<int> active;
        for (int i = 0; i < W; ++i)
            if (sums.sum[static_cast<std::size_t>(i)] > 0.0) active.push_back(i);
        const Index A = static_cast<Index>(active.size());
        if (A < 1) return records::Status::failure("no channel of the run holds a count");
        const MatrixXd second = symmetric(sums.second, W);
        MatrixXd S(A, A);
        for (Index a = 0; a < A; ++a)
            for (Index b = 0; b < A; ++b) S(a, b) = second(active[a], active[b]) / n;
        VectorXd mean(A);
        for (Index a = 0; a < A; ++a) mean(a) = sums.sum[static_cast<std::size_t>(active[a])] / n;

        VectorXd values;
        MatrixXd left, right;  // A x A, columns by descending eigenvalue
        if (sums.method == SmoothMethod::nasvd) {
            // Scaled by 1 / sqrt(mean): D^-1 S D^-1, whose noise part is the identity.
            const VectorXd root = mean.array().sqrt();
            const MatrixXd scaled = root.asDiagonal().inverse() * S * root.asDiagonal().inverse();
            Eigen::SelfAdjointEigenSolver<MatrixXd> solver(scaled);
            if (solver.info() != Eigen::Success) return records::Status::failure("the eigen-decomposition failed");
            values = solver.eigenvalues().reverse();
            const MatrixXd V = solver.eigenvectors().rowwise().reverse();
            left = root.asDiagonal() * V;
            right = root.asDiagonal().inverse() * V;
        } else {
            // The noise covariance from neighbours' differences: half their
            // second moment, each difference holding two spectra's noise.
            const MatrixXd difference = symmetric(sums.difference, W);
            MatrixXd N(A, A);
            for (Index a = 0; a < A; ++a)
                for (Index b = 0; b < A; ++b) N(a, b) = difference(active[a], active[b]) / (2.0 * (n - 1.0));
            // A channel that rarely counts may have no difference at all, and
            // neighbours that differ alike leave the estimate short of full
            // rank: a thousandth of the Poisson noise (the mean) is added to
            // keep it positive definite.
            for (Index a = 0; a < A; ++a) N(a, a) += 1e-3 * mean(a);
            Eigen::GeneralizedSelfAdjointEigenSolver<MatrixXd> solver(S, N);
            if (solver.info() != Eigen::Success) return records::Status::failure("the eigen-decomposition failed");
            values = solver.eigenvalues().reverse();
            // Each vector scaled to v^T N v = 1: then V^T N V = I, V V^T = N^-1
            // and x = N V V^T x.
            MatrixXd V = solver.eigenvectors().rowwise().reverse();
            for (Index k = 0; k < A; ++k) {
                const double norm = V.col(k).dot(N * V.col(k));
                if (norm > 0.0) V.col(k) /= std::sqrt(norm);
            }
            left = N * V;
            right = V;
        }
        *out = SmoothComponents{};
        out->method = sums.method;
        out->channels = W;
        out->spectra = sums.spectra;
        out->mean.assign(static_cast<std::size_t>(W), 0.0);
        for (Index a = 0; a < A; ++a) out->mean[static_cast<std::size_t>(active[a])] = mean(a);
        out->eigenvalues.assign(values.data(), values.data() + A);
        const double ratio = static_cast<double>(A) / n;
        out->noise_edge = (1.0 + std::sqrt(ratio)) * (1.0 + std::sqrt(ratio));
        int chosen = 0;
        if (components > 0) {
            chosen = static_cast<int>(std::min<Index>(components, A));
            out->given = true;
        } else {
            while (chosen < A && values(chosen) > out->noise_edge) ++chosen;
            chosen = std::max(chosen, 1);
        }
        out->chosen = chosen;
        const std::size_t Wz = static_cast<std::size_t>(W);
        out->left.assign(Wz * static_cast<std::size_t>(chosen), 0.0);
        out->right.assign(Wz * static_cast<std::size_t>(chosen), 0.0);
        for (int k = 0; k < chosen; ++k) {
            // Each component's sign fixed so that its largest entry is positive.
            Index largest = 0;
            left.col(k).cwiseAbs().maxCoeff(&largest);
            const double sign = left(largest, k) < 0.0 ? -1.0 : 1.0;
            for (Index a = 0; a < A; ++a) {
                out->left[static_cast<std::size_t>(k) * Wz + static_cast<std::size_t>(active[a])] = sign * left(a, k);
                out->right[static_cast<std::size_t>(k) * Wz + static_cast<std::size_t>(active[a])] = sign * right(a, k);
            }
        }
    } catch (const std::bad_alloc&) {
        return records::Status::failure("too little memory to decompose the spectra");
    }
    return records::Status{};
}

void smooth_reconstruct(const SmoothComponents& c, const int32_t* counts, double* smoothed) {
    const std::size_t W = static_cast<std::size_t>(c.channels);
    std::fill(smoothed, smoothed + W, 0.0);
    for (int k = 0; k < c.chosen; ++k) {
        const double* right = c.right.data() + static_cast<std::size_t>(k) * W;
        const double* left = c.left.data() + static_cast<std::size_t>(k) * W;
        double score = 0.0;
        for (std::size_t i = 0; i < W; ++i) score += right[i] * static_cast<double>(counts[i]);
        for (std::size_t i = 0; i < W; ++i) smoothed[i] += score * left[i];
    }
}

int smooth_fit(const SmoothComponents& c, const int32_t* counts, const ProfileModel& model, const ProfileFit& profile,
               SmoothFit* out) {
    *out = SmoothFit{};
    const int P = model.rows, C = model.components, N = c.chosen;
    if (profile.result != 0 || P < 1 || C < 1 || C > records::MAX_COMPONENTS || N < 1) return -1;
    const std::size_t W = static_cast<std::size_t>(c.channels);
    std::vector<double> smoothed(W);
    smooth_reconstruct(c, counts, smoothed.data());
    for (int r = 0; r < P; ++r)
        if (model.channel[static_cast<std::size_t>(r)] < 0 ||
            static_cast<std::size_t>(model.channel[static_cast<std::size_t>(r)]) >= W)
            return -1;

    // b = (R V^-1 R^T)^-1 R V^-1 (y' - t) at each of the three gains; G the
    // map at the peak.
    double b[3][records::MAX_COMPONENTS] = {};
    std::vector<double> G(static_cast<std::size_t>(C) * P);
    for (int k = 0; k < 3; ++k) {
        const double* R = model.response[k].data();
        const double* t = model.background[k].data();
        double normal[records::MAX_COMPONENTS * records::MAX_COMPONENTS] = {};
        double rhs[records::MAX_COMPONENTS] = {};
        for (int r = 0; r < P; ++r) {
            const double w = 1.0 / model.variance[static_cast<std::size_t>(r)];
            const double net = smoothed[static_cast<std::size_t>(model.channel[static_cast<std::size_t>(r)])] - t[r];
            for (int j = 0; j < C; ++j) {
                const double rj = R[static_cast<std::size_t>(j) * P + r] * w;
                rhs[j] += rj * net;
                for (int l = 0; l < C; ++l) normal[j * C + l] += rj * R[static_cast<std::size_t>(l) * P + r];
            }
        }
        double inverse[records::MAX_COMPONENTS * records::MAX_COMPONENTS];
        if (!invert_spd(normal, C, inverse)) return -1;
        for (int j = 0; j < C; ++j)
            for (int l = 0; l < C; ++l) b[k][j] += inverse[j * C + l] * rhs[l];
        if (k != 1) continue;
        for (int j = 0; j < C; ++j)
            for (int r = 0; r < P; ++r) {
                double g = 0.0;
                for (int l = 0; l < C; ++l)
                    g += inverse[j * C + l] * R[static_cast<std::size_t>(l) * P + r] /
                         model.variance[static_cast<std::size_t>(r)];
                G[static_cast<std::size_t>(j) * P + r] = g;
            }
    }

    // H = G A_rows, A = left right^T: the activities' map of the measured
    // counts. Their covariance is H diag(mean) H^T, the means of the counts
    // taken from the reconstruction (never below 0).
    std::vector<double> GL(static_cast<std::size_t>(C) * N, 0.0);
    for (int j = 0; j < C; ++j)
        for (int n = 0; n < N; ++n) {
            double s = 0.0;
            for (int r = 0; r < P; ++r)
                s += G[static_cast<std::size_t>(j) * P + r] *
                     c.left[static_cast<std::size_t>(n) * W + static_cast<std::size_t>(model.channel[static_cast<std::size_t>(r)])];
            GL[static_cast<std::size_t>(j) * N + n] = s;
        }
    // The fit of the residual x - x' is G (I - A) x: its square beyond its
    // counting variance G (I - A) diag(mean) (I - A)^T G^T estimates the
    // squared error the components leave. It is the raw fit less the
    // smoothed one, so smooth_finish can take a share of it back; its
    // counting noise and the smoothed fit's are nearly independent (A is a
    // projection in the Poisson metric), the small covariance kept.
    std::vector<double> direct(static_cast<std::size_t>(C) * W, 0.0);  // G on the fitted channels
    for (int j = 0; j < C; ++j)
        for (int r = 0; r < P; ++r)
            direct[static_cast<std::size_t>(j) * W + static_cast<std::size_t>(model.channel[static_cast<std::size_t>(r)])] =
                G[static_cast<std::size_t>(j) * P + r];
    double variance[records::MAX_COMPONENTS] = {};
    double residual_variance[records::MAX_COMPONENTS] = {};
    double residual_fit[records::MAX_COMPONENTS] = {};
    double cross[records::MAX_COMPONENTS] = {};
    for (std::size_t i = 0; i < W; ++i) {
        const double mean = std::max(smoothed[i], 0.0);
        for (int j = 0; j < C; ++j) {
            double h = 0.0;
            for (int n = 0; n < N; ++n) h += GL[static_cast<std::size_t>(j) * N + n] * c.right[static_cast<std::size_t>(n) * W + i];
            const double g = direct[static_cast<std::size_t>(j) * W + i];
            variance[j] += h * h * mean;
            residual_variance[j] += (g - h) * (g - h) * mean;
            residual_fit[j] += (g - h) * static_cast<double>(counts[i]);
            cross[j] += h * (g - h) * mean;
        }
    }
    // The model's own variance (the subtracted background's, the standards')
    // does not pass through the reconstruction.
    for (int j = 0; j < C; ++j)
        for (int r = 0; r < P; ++r) {
            const double g = G[static_cast<std::size_t>(j) * P + r];
            variance[j] += g * g * model.model_variance[static_cast<std::size_t>(r)];
        }
    for (int j = 0; j < C; ++j) {
        const double slope = model.step > 0.0 ? (b[2][j] - b[0][j]) / (2.0 * model.step) : 0.0;
        const double total = variance[j] + slope * slope * model.gain_sd * model.gain_sd;
        const int k = profile.slot[j];
        if (k < 0 || k >= records::MAX_COMPONENTS) return -1;
        const double unit2 = model.unit * model.unit;
        out->activity[k] = static_cast<float>(b[1][j] / model.unit);
        out->reconstructed[k] = b[1][j] / model.unit;
        out->sd[k] = static_cast<float>(std::sqrt(total) / model.unit);
        out->sd_counting[k] = out->sd[k];
        out->bias_square[k] = (residual_fit[j] * residual_fit[j] - residual_variance[j]) / unit2;
        out->residual[k] = residual_fit[j] / model.unit;
        out->residual_variance[k] = residual_variance[j] / unit2;
        out->cross[k] = cross[j] / unit2;
    }
    out->gain = model.gain;
    out->result = 0;
    return 0;
}

namespace {

// The error of s + w r is (w - 1) b + e_s + w e_r, b the missed part (mean
// square `missed`), e_s and e_r the counting noise of the smoothed and the
// residual fit: its mean square is least at w = (B - C) / (B + R).
void combine(SmoothFit* f, int k, double missed) {
    const double counting = static_cast<double>(f->sd_counting[k]);
    const double R = f->residual_variance[k], C = f->cross[k];
    const double w = missed + R > 0.0 ? std::clamp((missed - C) / (missed + R), 0.0, 1.0) : 0.0;
    f->activity[k] = static_cast<float>(f->reconstructed[k] + w * f->residual[k]);
    const double total = counting * counting + 2.0 * w * C + w * w * R + (1.0 - w) * (1.0 - w) * missed;
    f->sd[k] = static_cast<float>(std::sqrt(std::max(total, 0.0)));
}

}  // namespace

void smooth_finish(const std::vector<SmoothFit*>& fits) {
    std::vector<SmoothFit*> fitted;
    std::vector<double> before;  // sums of bias_square over the first i fitted points
    try {
        for (SmoothFit* f : fits)
            if (f->result == 0) fitted.push_back(f);
        before.resize(fitted.size() + 1);
    } catch (const std::bad_alloc&) {
        // Too little memory for the neighbours' sums: the run's mean alone.
        for (int k = 0; k < records::MAX_COMPONENTS; ++k) {
            double sum = 0.0;
            std::size_t count = 0;
            for (const SmoothFit* f : fits)
                if (f->result == 0) {
                    sum += f->bias_square[k];
                    ++count;
                }
            for (SmoothFit* f : fits)
                if (f->result == 0) combine(f, k, std::max(sum / static_cast<double>(count), 0.0));
        }
        return;
    }
    const std::size_t n = fitted.size();
    if (n == 0) return;
    const auto window = [n](std::size_t i, std::size_t* from, std::size_t* to) {
        *from = i > SMOOTH_NEIGHBOURS ? i - SMOOTH_NEIGHBOURS : 0;
        *to = std::min(n, i + SMOOTH_NEIGHBOURS + 1);
    };
    for (int k = 0; k < records::MAX_COMPONENTS; ++k) {
        before[0] = 0.0;
        for (std::size_t i = 0; i < n; ++i) before[i + 1] = before[i] + fitted[i]->bias_square[k];
        // What the components miss follows the ground, which changes along
        // the route: its mean square B is taken over the point and its
        // neighbours in run order. That local mean is noisy (a residual's
        // square beyond its variance R has variance 2 (B + R)^2), so it is
        // shrunk towards the run's mean by how far the local means spread
        // beyond their noise: where the ground does not change what the
        // components miss, B stays the run's.
        const double run = before[n] / static_cast<double>(n);
        const auto local = [&](std::size_t i, double* noise) {
            std::size_t from = 0, to = 0;
            window(i, &from, &to);
            const double v = std::max(run, 0.0) + fitted[i]->residual_variance[k];
            *noise = 2.0 * v * v / static_cast<double>(to - from);
            return (before[to] - before[from]) / static_cast<double>(to - from);
        };
        double spread = 0.0, noise_sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            double noise = 0.0;
            const double departure = local(i, &noise) - run;
            spread += departure * departure;
            noise_sum += noise;
        }
        const double between = std::max((spread - noise_sum) / static_cast<double>(n), 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            double noise = 0.0;
            const double departure = local(i, &noise) - run;
            const double share = between + noise > 0.0 ? between / (between + noise) : 0.0;
            combine(fitted[i], k, std::max(run + share * departure, 0.0));
        }
    }
}

}  // namespace lsq
