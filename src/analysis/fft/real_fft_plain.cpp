// Scalar RealFft engine: self-sorting radix-4/2 passes on interleaved complex doubles.
#include <cstring>

#include "analysis/fft/real_fft_engines.h"

namespace velotone {

namespace {

// Stored in the work arrays as neighbouring re, im doubles, which is why indices there are
// doubled.
struct C {
    double re, im;
};

inline C add(C a, C b) {
    return {a.re + b.re, a.im + b.im};
}
inline C sub(C a, C b) {
    return {a.re - b.re, a.im - b.im};
}
// The backward form multiplies by the conjugate of w, so one twiddle table serves both directions.
template <bool Inv> inline C mulTw(C a, const double* w) {
    if constexpr (!Inv) {
        return {a.re * w[0] - a.im * w[1], a.re * w[1] + a.im * w[0]};
    } else {
        return {a.re * w[0] + a.im * w[1], a.im * w[0] - a.re * w[1]};
    }
}
// a - i b forward, a + i b backward
template <bool Inv> inline C subRot(C a, C b) {
    if constexpr (!Inv) {
        return {a.re + b.im, a.im - b.re};
    } else {
        return {a.re - b.im, a.im + b.re};
    }
}
inline C ld(const double* p) {
    return {p[0], p[1]};
}
inline void st(double* p, C v) {
    p[0] = v.re;
    p[1] = v.im;
}

// y[k + s(Pq + t)] = w^(qt) sum_r x[k + s(q + rm)] W_P^(rt)
template <bool Inv> const double* passes(const RealFftPlan& plan, double* a, double* b) {
    // The stages alternate between a and b and overwrite both. The result is in a after an even
    // number of stages and in b after an odd one, so callers must use the returned pointer. For n
    // = 2 there are no stages and a comes back untouched.
    const double* tw = plan.tables.data();
    double* src = a;
    double* dst = b;
    for (const RealFftPlan::Stage& stg : plan.stages) {
        // The inputs of one butterfly lie sm complex values apart and its outputs s apart. For 8
        // complex points the stages are radix 4 with s = 1, m = 2, then radix 2 with s = 4, m = 1.
        const long s = stg.s, m = stg.m, sm = s * m;
        const double* w = tw + stg.tw;
        // Output 0 needs no twiddle, so each q owns radix - 1 complex factors, shared by all s
        // values of k.
        for (long q = 0; q < m; ++q, w += 2 * (stg.radix - 1)) {
            const double* xq = src + 2 * s * q;
            double* yq = dst + 2 * s * stg.radix * q;
            if (stg.radix == 4) {
                for (long k = 0; k < s; ++k) {
                    const C a0 = ld(xq + 2 * k), a1 = ld(xq + 2 * (k + sm)),
                            a2 = ld(xq + 2 * (k + 2 * sm)), a3 = ld(xq + 2 * (k + 3 * sm));
                    const C t0 = add(a0, a2), t1 = sub(a0, a2), t2 = add(a1, a3), t3 = sub(a1, a3);
                    st(yq + 2 * k, add(t0, t2));
                    st(yq + 2 * (k + s), mulTw<Inv>(subRot<Inv>(t1, t3), w));
                    st(yq + 2 * (k + 2 * s), mulTw<Inv>(sub(t0, t2), w + 2));
                    // Output 3 rotates the opposite way to output 1, hence the negated template
                    // argument.
                    st(yq + 2 * (k + 3 * s), mulTw<Inv>(subRot<!Inv>(t1, t3), w + 4));
                }
            } else {
                for (long k = 0; k < s; ++k) {
                    const C a0 = ld(xq + 2 * k), a1 = ld(xq + 2 * (k + sm));
                    st(yq + 2 * k, add(a0, a1));
                    st(yq + 2 * (k + s), mulTw<Inv>(sub(a0, a1), w));
                }
            }
        }
        std::swap(src, dst);
    }
    return src;
}

} // namespace

void RealFftPlain::prepare(uint32_t n) {
    if (n == n_)
        return;
    // Built into a local first: if build throws, the old plan and size remain in force.
    RealFftPlan plan = RealFftPlan::build(n);
    if (work_.size() < 2 * std::size_t(n))
        work_.resize(2 * std::size_t(n));
    plan_ = std::move(plan);
    n_ = n;
}

void RealFftPlain::forwardDouble(const double* in, double* re, double* im) {
    if (n_ == 0)
        return;
    // The passes overwrite their buffers, so they work on a copy and the caller's input stays
    // intact.
    std::memcpy(work_.data(), in, sizeof(double) * n_);
    plainForward(plan_, work_.data(), re, im);
}

void RealFftPlain::forwardFloat(const float* in, float* re, float* im) {
    if (n_ == 0)
        return;
    for (uint32_t i = 0; i < n_; ++i)
        work_[i] = double(in[i]);
    plainForward(plan_, work_.data(), re, im);
}

void RealFftPlain::inverse(double* out, const double* re, const double* im) {
    if (n_ == 0)
        return;
    plainInverse(plan_, work_.data(), out, re, im);
}

// Spectrum Z of z[j] = x[2j] + i x[2j+1] to X[k] = E + W^k O, X[M-k] = conj(E - W^k O),
// E = (Z[k] + conj Z[M-k]) / 2, O = (Z[k] - conj Z[M-k]) / 2i.
template <class T> static void split(const RealFftPlan& plan, const double* z, T* re, T* im) {
    const uint32_t M = plan.half;
    const double* w = plan.tables.data() + plan.splitTw;
    // Z[0] holds the sum of the even samples in its real part and of the odd ones in its imaginary
    // part. For input 1, 2, 3, 4 it is 4 + 6i, giving X[0] = 10 and X[2] = -2.
    re[0] = T(z[0] + z[1]);
    re[M] = T(z[0] - z[1]);
    im[0] = T(0);
    im[M] = T(0);
    // Each step yields bins k and M - k from the same pair. At k = M / 2 both are one bin and the
    // two writes agree: in the example above Z[1] = -2 - 2i gives X[1] = -2 + 2i.
    for (uint32_t k = 1; k <= M / 2; ++k, w += 2) {
        const uint32_t j = M - k;
        const C a = ld(z + 2 * k), b = ld(z + 2 * j);
        const C e = {0.5 * (a.re + b.re), 0.5 * (a.im - b.im)};
        const C o = {0.5 * (a.im + b.im), 0.5 * (b.re - a.re)};
        const C t = mulTw<false>(o, w);
        re[k] = T(e.re + t.re);
        im[k] = T(e.im + t.im);
        re[j] = T(e.re - t.re);
        im[j] = T(t.im - e.im);
    }
}

void plainForward(const RealFftPlan& plan, double* work, double* re, double* im) {
    split(plan, passes<false>(plan, work, work + plan.n), re, im);
}

void plainForward(const RealFftPlan& plan, double* work, float* re, float* im) {
    split(plan, passes<false>(plan, work, work + plan.n), re, im);
}

// Z[k] = P + Q, Z[M-k] = conj(P - Q), P = X[k] + conj X[M-k], Q = i conj(W^k)(X[k] - conj X[M-k]):
// twice the spectrum of z, so the unscaled inverse gives n z.
void plainInverse(const RealFftPlan& plan, double* work, double* out, const double* re,
                  const double* im) {
    const uint32_t M = plan.half;
    double* z = work;
    const double* w = plan.tables.data() + plan.splitTw;
    // Undoes the first two lines of split without halving: 10 and -2 give 8 and 12, twice the
    // original 4 and 6.
    z[0] = re[0] + re[M];
    z[1] = re[0] - re[M];
    for (uint32_t k = 1; k <= M / 2; ++k, w += 2) {
        const uint32_t j = M - k;
        const C x = {re[k], im[k]}, y = {re[j], im[j]};
        const C p = {x.re + y.re, x.im - y.im};
        // Conjugate twiddle first; the next line then multiplies by i.
        const C cd = mulTw<true>(C{x.re - y.re, x.im + y.im}, w);
        const C q = {-cd.im, cd.re};
        st(z + 2 * k, add(p, q));
        st(z + 2 * j, C{p.re - q.re, q.im - p.im});
    }
    const double* r = passes<true>(plan, work, work + plan.n);
    // M points of a doubled spectrum come out 2M = n times too large. In the example the first
    // sample is (8 - 4) / 4 = 1.
    const double scale = 1.0 / double(plan.n);
    for (uint32_t i = 0; i < plan.n; ++i)
        out[i] = r[i] * scale;
}

} // namespace velotone
