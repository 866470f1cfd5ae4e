// SSE3 RealFft engine: the plain engine's passes with one complex double per register, complex
// products through addsub. Built with -msse3; created only when the processor reports SSE3.
#include <pmmintrin.h>

#include <cstring>

#include "analysis/fft/real_fft_engines.h"

namespace velotone {

namespace {

inline __m128d signHigh() {
    return _mm_set_pd(-0.0, 0.0);
}
inline __m128d swap(__m128d a) {
    return _mm_shuffle_pd(a, a, 1);
}

// a * w forward, a * conj(w) backward; w points at (re, im).
template <bool Inv> inline __m128d mulTw(__m128d a, const double* w) {
    const __m128d wr = _mm_loaddup_pd(w);
    const __m128d wi = _mm_loaddup_pd(w + 1);
    if constexpr (!Inv) {
        return _mm_addsub_pd(_mm_mul_pd(a, wr), _mm_mul_pd(swap(a), wi));
    } else {
        return _mm_addsub_pd(_mm_mul_pd(a, wr),
                             _mm_mul_pd(swap(a), _mm_xor_pd(wi, _mm_set1_pd(-0.0))));
    }
}
// a - i b forward, a + i b backward
template <bool Inv> inline __m128d subRot(__m128d a, __m128d b) {
    if constexpr (!Inv) {
        return _mm_add_pd(a, _mm_xor_pd(swap(b), signHigh()));
    } else {
        return _mm_addsub_pd(a, swap(b));
    }
}

template <bool Inv> const double* passes(const RealFftPlan& plan, double* a, double* b) {
    const double* tw = plan.tables.data();
    double* src = a;
    double* dst = b;
    for (const RealFftPlan::Stage& stg : plan.stages) {
        const long s = stg.s, m = stg.m, sm = s * m;
        const double* w = tw + stg.tw;
        for (long q = 0; q < m; ++q, w += 2 * (stg.radix - 1)) {
            const double* xq = src + 2 * s * q;
            double* yq = dst + 2 * s * stg.radix * q;
            if (stg.radix == 4) {
                for (long k = 0; k < s; ++k) {
                    const __m128d a0 = _mm_load_pd(xq + 2 * k), a1 = _mm_load_pd(xq + 2 * (k + sm)),
                                  a2 = _mm_load_pd(xq + 2 * (k + 2 * sm)),
                                  a3 = _mm_load_pd(xq + 2 * (k + 3 * sm));
                    const __m128d t0 = _mm_add_pd(a0, a2), t1 = _mm_sub_pd(a0, a2),
                                  t2 = _mm_add_pd(a1, a3), t3 = _mm_sub_pd(a1, a3);
                    _mm_store_pd(yq + 2 * k, _mm_add_pd(t0, t2));
                    _mm_store_pd(yq + 2 * (k + s), mulTw<Inv>(subRot<Inv>(t1, t3), w));
                    _mm_store_pd(yq + 2 * (k + 2 * s), mulTw<Inv>(_mm_sub_pd(t0, t2), w + 2));
                    _mm_store_pd(yq + 2 * (k + 3 * s), mulTw<Inv>(subRot<!Inv>(t1, t3), w + 4));
                }
            } else {
                for (long k = 0; k < s; ++k) {
                    const __m128d a0 = _mm_load_pd(xq + 2 * k), a1 = _mm_load_pd(xq + 2 * (k + sm));
                    _mm_store_pd(yq + 2 * k, _mm_add_pd(a0, a1));
                    _mm_store_pd(yq + 2 * (k + s), mulTw<Inv>(_mm_sub_pd(a0, a1), w));
                }
            }
        }
        std::swap(src, dst);
    }
    return src;
}

inline void storeSplit(__m128d v, double* re, double* im) {
    _mm_storel_pd(re, v);
    _mm_storeh_pd(im, v);
}
inline void storeSplit(__m128d v, float* re, float* im) {
    const __m128 f = _mm_cvtpd_ps(v);
    _mm_store_ss(re, f);
    _mm_store_ss(im, _mm_shuffle_ps(f, f, 1));
}

// X[k] = E + W^k O, X[M-k] = conj(E - W^k O), E = (Z[k] + conj Z[M-k]) / 2, O = (Z[k] - conj
// Z[M-k]) / 2i.
template <class T> void split(const RealFftPlan& plan, const double* z, T* re, T* im) {
    const uint32_t M = plan.half;
    const double* w = plan.tables.data() + plan.splitTw;
    re[0] = T(z[0] + z[1]);
    re[M] = T(z[0] - z[1]);
    im[0] = T(0);
    im[M] = T(0);
    const __m128d half = _mm_set1_pd(0.5);
    for (uint32_t k = 1; k <= M / 2; ++k, w += 2) {
        const uint32_t j = M - k;
        const __m128d a = _mm_load_pd(z + 2 * k);
        const __m128d bc = _mm_xor_pd(_mm_load_pd(z + 2 * j), signHigh()); // conj Z[M-k]
        const __m128d e = _mm_mul_pd(half, _mm_add_pd(a, bc));
        const __m128d d = _mm_mul_pd(half, _mm_sub_pd(a, bc));
        const __m128d o = _mm_xor_pd(swap(d), signHigh()); // d / i
        const __m128d t = mulTw<false>(o, w);
        storeSplit(_mm_add_pd(e, t), re + k, im + k);
        storeSplit(_mm_xor_pd(_mm_sub_pd(e, t), signHigh()), re + j, im + j);
    }
}

} // namespace

void RealFftSse3::prepare(uint32_t n) {
    if (n == n_)
        return;
    RealFftPlan plan = RealFftPlan::build(n);
    if (work_.size() < 2 * std::size_t(n))
        work_ = AlignedBuffer<double, 64>(2 * std::size_t(n));
    plan_ = std::move(plan);
    n_ = n;
}

const double* RealFftSse3::forwardWork() {
    return passes<false>(plan_, work_.data(), work_.data() + n_);
}

void RealFftSse3::forwardDouble(const double* in, double* re, double* im) {
    if (n_ == 0)
        return;
    std::memcpy(work_.data(), in, sizeof(double) * n_);
    split(plan_, forwardWork(), re, im);
}

void RealFftSse3::forwardFloat(const float* in, float* re, float* im) {
    if (n_ == 0)
        return;
    for (uint32_t i = 0; i < n_; ++i)
        work_[i] = double(in[i]);
    split(plan_, forwardWork(), re, im);
}

// Z[k] = P + Q, Z[M-k] = conj(P - Q), P = X[k] + conj X[M-k], Q = i conj(W^k)(X[k] - conj X[M-k]).
void RealFftSse3::inverse(double* out, const double* re, const double* im) {
    if (n_ == 0)
        return;
    const uint32_t M = plan_.half;
    double* z = work_.data();
    const double* w = plan_.tables.data() + plan_.splitTw;
    z[0] = re[0] + re[M];
    z[1] = re[0] - re[M];
    for (uint32_t k = 1; k <= M / 2; ++k, w += 2) {
        const uint32_t j = M - k;
        const __m128d x = _mm_set_pd(im[k], re[k]);
        const __m128d yc = _mm_set_pd(-im[j], re[j]); // conj X[M-k]
        const __m128d p = _mm_add_pd(x, yc);
        const __m128d cd = mulTw<true>(_mm_sub_pd(x, yc), w);
        const __m128d q = _mm_xor_pd(swap(cd), _mm_set_pd(0.0, -0.0)); // i * cd
        _mm_store_pd(z + 2 * k, _mm_add_pd(p, q));
        _mm_store_pd(z + 2 * j, _mm_xor_pd(_mm_sub_pd(p, q), signHigh()));
    }
    const double* r = passes<true>(plan_, work_.data(), work_.data() + n_);
    const __m128d scale = _mm_set1_pd(1.0 / double(n_));
    for (uint32_t i = 0; i < n_; i += 2)
        _mm_storeu_pd(out + i, _mm_mul_pd(_mm_load_pd(r + i), scale));
}

} // namespace velotone
