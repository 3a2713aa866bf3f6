// Random numbers and elementary functions of the survey generator.
//
// A generated survey must be the same file for file on every machine for a
// given seed. The standard library's distributions differ between library
// versions and the C library's exp, log and sin may differ in the last bit
// between platforms, so the generator uses these instead: a splitmix64 seeder,
// the xoshiro256** generator, and exp, log, sin, cos and pow built from the
// four basic operations and exact scalings by powers of two only (the build
// forbids contraction into fused multiply-adds, so every step rounds the same
// way everywhere).
#pragma once

#include <cmath>
#include <cstdint>

namespace survey {

// splitmix64: turns one 64-bit value into a well-mixed one; used to derive the
// independent stream of every measurement from the seed and its index.
inline uint64_t splitmix64(uint64_t* state) {
    uint64_t z = (*state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// xoshiro256**, seeded through splitmix64 so that no seed gives the all-zero
// state.
struct Rng {
    uint64_t s[4];

    explicit Rng(uint64_t seed) {
        uint64_t x = seed;
        for (uint64_t& word : s) word = splitmix64(&x);
    }

    // The stream of item `index` of kind `stream` under `seed`: streams never
    // depend on the order in which items are made, so the output does not
    // depend on the number of threads.
    Rng(uint64_t seed, uint64_t stream, uint64_t index) {
        uint64_t x = seed;
        uint64_t a = splitmix64(&x);
        x = a ^ (stream * 0xd1b54a32d192ed03ULL);
        uint64_t b = splitmix64(&x);
        x = b ^ (index * 0xaef17502108ef2d9ULL);
        for (uint64_t& word : s) word = splitmix64(&x);
    }

    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

    uint64_t next() {
        const uint64_t result = rotl(s[1] * 5, 7) * 9;
        const uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return result;
    }

    // Uniform in [0, 1): 53 random bits, exact in double.
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // Uniform in (0, 1]: never 0, for products and logarithms.
    double uniform_open0() { return static_cast<double>((next() >> 11) + 1) * 0x1.0p-53; }
    // Uniform integer in [0, n), n > 0 (Lemire's multiply-shift; the bias for
    // the table sizes used here is below 2^-50 and does not matter).
    uint32_t below(uint32_t n) {
        return static_cast<uint32_t>(((next() >> 32) * static_cast<uint64_t>(n)) >> 32);
    }
};

inline constexpr double PI = 3.141592653589793;

// e^x. Cody-Waite reduction x = n ln2 + r with |r| <= ln2/2, then the Taylor
// series of e^r to the 14th power (error below 1e-16 relative), scaled by 2^n
// exactly.
inline double det_exp(double x) {
    if (x < -740.0) return 0.0;
    if (x > 709.0) return HUGE_VAL;
    const double ln2_hi = 6.93147180369123816490e-01;
    const double ln2_lo = 1.90821492927058770002e-10;
    const double n = std::floor(x * 1.4426950408889634 + 0.5);
    const double r = (x - n * ln2_hi) - n * ln2_lo;
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k <= 14; ++k) {
        term = term * r / k;
        sum += term;
    }
    return std::ldexp(sum, static_cast<int>(n));
}

// Natural logarithm of x > 0: x = m 2^e with m in [sqrt(1/2), sqrt(2)), then
// log m = 2 atanh((m - 1) / (m + 1)) by its odd series.
inline double det_log(double x) {
    if (!(x > 0.0)) return -HUGE_VAL;
    int e = 0;
    double m = std::frexp(x, &e);  // m in [0.5, 1)
    if (m < 0.7071067811865476) {
        m *= 2.0;
        e -= 1;
    }
    const double z = (m - 1.0) / (m + 1.0);
    const double z2 = z * z;
    double term = z;
    double sum = 0.0;
    for (int k = 1; k <= 41; k += 2) {
        sum += term / k;
        term *= z2;
    }
    return 2.0 * sum + e * 0.6931471805599453;
}

// x^y for x > 0.
inline double det_pow(double x, double y) { return det_exp(y * det_log(x)); }

// sin and cos: reduction by quarter turns, then Taylor series on
// [-pi/4, pi/4].
inline void det_sincos(double x, double* sin_out, double* cos_out) {
    const double half_pi_hi = 1.5707963267341256;
    const double half_pi_lo = 6.077100506506192e-11;
    const double q = std::floor(x * 0.6366197723675814 + 0.5);
    const double r = (x - q * half_pi_hi) - q * half_pi_lo;
    const double r2 = r * r;
    double s = 0.0;
    double c = 0.0;
    double term_s = r;
    double term_c = 1.0;
    for (int k = 0; k < 11; ++k) {
        s += term_s;
        c += term_c;
        term_s = -term_s * r2 / ((2 * k + 2) * (2 * k + 3));
        term_c = -term_c * r2 / ((2 * k + 1) * (2 * k + 2));
    }
    const long quadrant = static_cast<long>(q) & 3;
    switch (quadrant) {
    case 0: *sin_out = s; *cos_out = c; break;
    case 1: *sin_out = c; *cos_out = -s; break;
    case 2: *sin_out = -s; *cos_out = -c; break;
    default: *sin_out = -c; *cos_out = s; break;
    }
}

inline double det_sin(double x) {
    double s, c;
    det_sincos(x, &s, &c);
    return s;
}

inline double det_cos(double x) {
    double s, c;
    det_sincos(x, &s, &c);
    return c;
}

// Poisson-distributed count with mean `mean`: Knuth's product of uniforms on
// pieces of at most 30 (a sum of independent Poisson counts is Poisson with
// the summed mean). Costs about one uniform per count, which is what the
// generator spends per event anyway.
inline uint64_t poisson(Rng* rng, double mean) {
    uint64_t n = 0;
    while (mean > 0.0) {
        const double piece = mean > 30.0 ? 30.0 : mean;
        mean -= piece;
        const double limit = det_exp(-piece);
        double p = rng->uniform_open0();
        while (p > limit) {
            ++n;
            p *= rng->uniform_open0();
        }
    }
    return n;
}

// Standard normal deviate (Marsaglia's polar method).
inline double normal(Rng* rng) {
    for (;;) {
        const double u = 2.0 * rng->uniform() - 1.0;
        const double v = 2.0 * rng->uniform() - 1.0;
        const double s = u * u + v * v;
        if (s > 0.0 && s < 1.0) return u * std::sqrt(-2.0 * det_log(s) / s);
    }
}

}  // namespace survey
