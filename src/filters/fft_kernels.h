// Vector passes of FftEngine. Data between passes is a run of "complex vectors": four real parts
// followed by four imaginary parts (8 floats), lane r of vector j holding sample 4j + r, so four
// independent transforms of length N/4 run side by side, one per lane.
// Included once per instruction set: fft_kernels_sse.cpp builds it as is, fft_kernels_avx.cpp
// with VEX encoding (the same operations, so the same bits), each in its own namespace.
#pragma once

#include <algorithm>
#include <xmmintrin.h>

#include "filters/fft_kernel_table.h"

#ifndef VELOTONE_FFTK_NS
#define VELOTONE_FFTK_NS fftk
#endif

namespace velotone::VELOTONE_FFTK_NS {

struct CV {
    __m128 re, im;
};

inline CV ld(const float* p) {
    return {_mm_loadu_ps(p), _mm_loadu_ps(p + 4)};
}
inline void st(float* p, CV v) {
    _mm_storeu_ps(p, v.re);
    _mm_storeu_ps(p + 4, v.im);
}
// Four interleaved (re, im) pairs to one complex vector.
inline CV ldInterleaved(const float* p) {
    const __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4);
    return {_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)),
            _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))};
}
inline void stInterleaved(float* p, CV v) {
    _mm_storeu_ps(p, _mm_unpacklo_ps(v.re, v.im));
    _mm_storeu_ps(p + 4, _mm_unpackhi_ps(v.re, v.im));
}
template <bool Il> inline CV ldAny(const float* p) {
    if constexpr (Il) {
        return ldInterleaved(p);
    } else {
        return ld(p);
    }
}

inline CV add(CV a, CV b) {
    return {_mm_add_ps(a.re, b.re), _mm_add_ps(a.im, b.im)};
}
inline CV sub(CV a, CV b) {
    return {_mm_sub_ps(a.re, b.re), _mm_sub_ps(a.im, b.im)};
}
inline CV scale(CV a, __m128 c) {
    return {_mm_mul_ps(a.re, c), _mm_mul_ps(a.im, c)};
}

// a * w forward, a * conj(w) backward; the tables hold the forward twiddles.
template <bool Inv> inline CV mulTw(CV a, __m128 wr, __m128 wi) {
    if constexpr (!Inv) {
        return {_mm_sub_ps(_mm_mul_ps(a.re, wr), _mm_mul_ps(a.im, wi)),
                _mm_add_ps(_mm_mul_ps(a.re, wi), _mm_mul_ps(a.im, wr))};
    } else {
        return {_mm_add_ps(_mm_mul_ps(a.re, wr), _mm_mul_ps(a.im, wi)),
                _mm_sub_ps(_mm_mul_ps(a.im, wr), _mm_mul_ps(a.re, wi))};
    }
}

// a - i*b forward (a + i*b backward), and the opposite rotation.
template <bool Inv> inline CV subRot(CV a, CV b) {
    if constexpr (!Inv) {
        return {_mm_add_ps(a.re, b.im), _mm_sub_ps(a.im, b.re)};
    } else {
        return {_mm_sub_ps(a.re, b.im), _mm_add_ps(a.im, b.re)};
    }
}
template <bool Inv> inline CV addRot(CV a, CV b) {
    return subRot<!Inv>(a, b);
}

template <bool Inv> inline void bfly4(CV& a0, CV& a1, CV& a2, CV& a3) {
    const CV t0 = add(a0, a2), t1 = sub(a0, a2), t2 = add(a1, a3), t3 = sub(a1, a3);
    a0 = add(t0, t2);
    a2 = sub(t0, t2);
    a1 = subRot<Inv>(t1, t3);
    a3 = addRot<Inv>(t1, t3);
}

template <int P, bool Inv> inline void butterfly(CV* a) {
    if constexpr (P == 2) {
        const CV t = a[0];
        a[0] = add(t, a[1]);
        a[1] = sub(t, a[1]);
    } else if constexpr (P == 4) {
        bfly4<Inv>(a[0], a[1], a[2], a[3]);
    } else if constexpr (P == 3) {
        const __m128 half = _mm_set1_ps(0.5f);
        const __m128 s60 = _mm_set1_ps(0.866025403784438646763723f);
        const CV t1 = add(a[1], a[2]);
        const CV t2 = sub(a[0], scale(t1, half));
        const CV t3 = scale(sub(a[1], a[2]), s60);
        a[0] = add(a[0], t1);
        a[1] = subRot<Inv>(t2, t3);
        a[2] = addRot<Inv>(t2, t3);
    } else {
        static_assert(P == 5, "radices 2, 3, 4 and 5");
        const __m128 c1 = _mm_set1_ps(0.309016994374947424102293f);
        const __m128 c2 = _mm_set1_ps(-0.809016994374947424102293f);
        const __m128 s1 = _mm_set1_ps(0.951056516295153572116439f);
        const __m128 s2 = _mm_set1_ps(0.587785252292473129168706f);
        const CV u1 = add(a[1], a[4]), u2 = add(a[2], a[3]);
        const CV v1 = sub(a[1], a[4]), v2 = sub(a[2], a[3]);
        const CV r1 = add(a[0], add(scale(u1, c1), scale(u2, c2)));
        const CV r2 = add(a[0], add(scale(u1, c2), scale(u2, c1)));
        const CV i1 = add(scale(v1, s1), scale(v2, s2));
        const CV i2 = sub(scale(v1, s2), scale(v2, s1));
        a[0] = add(a[0], add(u1, u2));
        a[1] = subRot<Inv>(r1, i1);
        a[4] = addRot<Inv>(r1, i1);
        a[2] = subRot<Inv>(r2, i2);
        a[3] = addRot<Inv>(r2, i2);
    }
}

// One self-sorting (Stockham) decimation-in-frequency pass of radix P over `s` interleaved
// sequences of length P*m: y[k + s(Pq + t)] = w^(qt) * sum_r x[k + s(q + rm)] W_P^(rt).
// tw holds, for each q, P-1 twiddles (re, im), broadcast to all lanes.
template <int P, bool Inv, bool Il>
void stage(const float* __restrict x, float* __restrict y, int s, int m, const float* tw) {
    if (s == 1) { // the first pass: one butterfly per twiddle set
        for (int q = 0; q < m; ++q, tw += 2 * (P - 1)) {
            CV a[P];
            for (int r = 0; r < P; ++r)
                a[r] = ldAny<Il>(x + 8L * (q + long(r) * m));
            butterfly<P, Inv>(a);
            float* yq = y + 8L * P * q;
            st(yq, a[0]);
            if (q == 0) {
                for (int t = 1; t < P; ++t)
                    st(yq + 8 * t, a[t]);
            } else {
                for (int t = 1; t < P; ++t)
                    st(yq + 8 * t,
                       mulTw<Inv>(a[t], _mm_set1_ps(tw[2 * t - 2]), _mm_set1_ps(tw[2 * t - 1])));
            }
        }
        return;
    }
    const long sm = long(s) * m;
    for (int q = 0; q < m; ++q, tw += 2 * (P - 1)) {
        const float* xq = x + 8L * s * q;
        float* yq = y + 8L * s * P * q;
        if (q == 0) {
            for (int k = 0; k < s; ++k) {
                CV a[P];
                for (int r = 0; r < P; ++r)
                    a[r] = ldAny<Il>(xq + 8 * (k + r * sm));
                butterfly<P, Inv>(a);
                for (int t = 0; t < P; ++t)
                    st(yq + 8L * (k + long(s) * t), a[t]);
            }
            continue;
        }
        __m128 wr[P - 1], wi[P - 1];
        for (int t = 0; t < P - 1; ++t) {
            wr[t] = _mm_set1_ps(tw[2 * t]);
            wi[t] = _mm_set1_ps(tw[2 * t + 1]);
        }
        for (int k = 0; k < s; ++k) {
            CV a[P];
            for (int r = 0; r < P; ++r)
                a[r] = ldAny<Il>(xq + 8 * (k + r * sm));
            butterfly<P, Inv>(a);
            st(yq + 8L * k, a[0]);
            for (int t = 1; t < P; ++t)
                st(yq + 8L * (k + long(s) * t), mulTw<Inv>(a[t], wr[t - 1], wi[t - 1]));
        }
    }
}

// Joins the four lane transforms of length L: X[k + qL] = sum_r W_N^(rk) Y_r[k] W_4^(rq). Takes
// four vectors at a time, transposes them so that each holds one lane, and writes interleaved
// (re, im) pairs. tw: per block of four k, rows r = 1..3 of (re x4, im x4).
template <bool Inv>
inline void joinBlock(CV c0, CV c1, CV c2, CV c3, float* __restrict out, long k0, long L,
                      const float* tw) {
    _MM_TRANSPOSE4_PS(c0.re, c1.re, c2.re, c3.re);
    _MM_TRANSPOSE4_PS(c0.im, c1.im, c2.im, c3.im);
    c1 = mulTw<Inv>(c1, _mm_load_ps(tw), _mm_load_ps(tw + 4));
    c2 = mulTw<Inv>(c2, _mm_load_ps(tw + 8), _mm_load_ps(tw + 12));
    c3 = mulTw<Inv>(c3, _mm_load_ps(tw + 16), _mm_load_ps(tw + 20));
    bfly4<Inv>(c0, c1, c2, c3);
    stInterleaved(out + 2 * k0, c0);
    stInterleaved(out + 2 * (k0 + L), c1);
    stInterleaved(out + 2 * (k0 + 2 * L), c2);
    stInterleaved(out + 2 * (k0 + 3 * L), c3);
}

template <bool Inv>
void joinLanes(const float* __restrict v, float* __restrict out, int lanes, const float* tw) {
    const long L = lanes; // 2N floats may exceed int
    for (long k0 = 0; k0 < L; k0 += 4, tw += 24)
        joinBlock<Inv>(ld(v + 8 * k0), ld(v + 8 * k0 + 8), ld(v + 8 * k0 + 16), ld(v + 8 * k0 + 24),
                       out, k0, L, tw);
}

// joinLanes writing only the output blocks marked in need (need[b]: complex points 4b .. 4b+3);
// each block written carries joinLanes' bits.
template <bool Inv>
void joinLanesMasked(const float* __restrict v, float* __restrict out, int lanes, const float* tw,
                     const unsigned char* need) {
    const long L = lanes;
    for (long k0 = 0; k0 < L; k0 += 4, tw += 24)
        if (need[k0 / 4] | need[(k0 + L) / 4] | need[(k0 + 2 * L) / 4] | need[(k0 + 3 * L) / 4])
            joinBlock<Inv>(ld(v + 8 * k0), ld(v + 8 * k0 + 8), ld(v + 8 * k0 + 16),
                           ld(v + 8 * k0 + 24), out, k0, L, tw);
}

// The last lane pass when it is radix 2 (s = L/2, m = 1, no twiddles: y[k] = x[k] + x[k + L/2],
// y[k + L/2] = x[k] - x[k + L/2]) done inside the join, saving a pass over the data.
template <bool Inv>
void joinLanesAfterRadix2(const float* __restrict v, float* __restrict out, int lanes,
                          const float* tw) {
    const long L = lanes, H = L / 2;
    for (long k0 = 0; k0 < H; k0 += 4) {
        const float* a = v + 8 * k0;
        const float* b = v + 8 * (k0 + H);
        joinBlock<Inv>(add(ld(a), ld(b)), add(ld(a + 8), ld(b + 8)), add(ld(a + 16), ld(b + 16)),
                       add(ld(a + 24), ld(b + 24)), out, k0, L, tw + 6 * k0);
        joinBlock<Inv>(sub(ld(a), ld(b)), sub(ld(a + 8), ld(b + 8)), sub(ld(a + 16), ld(b + 16)),
                       sub(ld(a + 24), ld(b + 24)), out, k0 + H, L, tw + 6 * (k0 + H));
    }
}

// joinLanesAfterRadix2 writing only the output blocks marked in need, with the same bits.
template <bool Inv>
void joinLanesAfterRadix2Masked(const float* __restrict v, float* __restrict out, int lanes,
                                const float* tw, const unsigned char* need) {
    const long L = lanes, H = L / 2;
    const auto wanted = [need, L](long k) {
        return (need[k / 4] | need[(k + L) / 4] | need[(k + 2 * L) / 4] | need[(k + 3 * L) / 4]) !=
               0;
    };
    for (long k0 = 0; k0 < H; k0 += 4) {
        const float* a = v + 8 * k0;
        const float* b = v + 8 * (k0 + H);
        if (wanted(k0))
            joinBlock<Inv>(add(ld(a), ld(b)), add(ld(a + 8), ld(b + 8)),
                           add(ld(a + 16), ld(b + 16)), add(ld(a + 24), ld(b + 24)), out, k0, L,
                           tw + 6 * k0);
        if (wanted(k0 + H))
            joinBlock<Inv>(sub(ld(a), ld(b)), sub(ld(a + 8), ld(b + 8)),
                           sub(ld(a + 16), ld(b + 16)), sub(ld(a + 24), ld(b + 24)), out, k0 + H, L,
                           tw + 6 * (k0 + H));
    }
}

inline __m128 reverse(__m128 v) {
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
}

// Spectrum Z of z[n] = x[2n] + i x[2n+1] (M points, interleaved) to the ordered real spectrum of
// x (N = 2M points). X[k] = E + W_N^k O and X[M-k] = conj(E - W_N^k O) with
// E = (Z[k] + conj Z[M-k]) / 2, O = (Z[k] - conj Z[M-k]) / 2i. src may equal dst.
// wr/wi hold W_N^k for k = 1 .. M/2.
inline void splitStep(const float* src, float* dst, int M, const float* wr, const float* wi,
                      int k0) {
    const __m128 half = _mm_set1_ps(0.5f);
    const int j0 = M - k0 - 3;
    const CV z = ldInterleaved(src + 2 * k0);
    CV y = ldInterleaved(src + 2 * j0);
    y.re = reverse(y.re);
    y.im = reverse(y.im);
    const CV e = {_mm_mul_ps(half, _mm_add_ps(z.re, y.re)),
                  _mm_mul_ps(half, _mm_sub_ps(z.im, y.im))};
    const CV o = {_mm_mul_ps(half, _mm_add_ps(z.im, y.im)),
                  _mm_mul_ps(half, _mm_sub_ps(y.re, z.re))};
    const CV b = mulTw<false>(o, _mm_load_ps(wr + k0 - 1), _mm_load_ps(wi + k0 - 1));
    const CV xk = add(e, b);
    CV xm = sub(e, b);
    xm.re = reverse(xm.re);
    xm.im = reverse(_mm_sub_ps(_mm_setzero_ps(), xm.im));
    stInterleaved(dst + 2 * k0, xk);
    stInterleaved(dst + 2 * j0, xm);
}

inline void splitReal(const float* src, float* dst, int M, const float* wr, const float* wi) {
    const float z0r = src[0], z0i = src[1];
    for (int k0 = 1; k0 <= M / 2; k0 += 4)
        splitStep(src, dst, M, wr, wi, k0);
    dst[0] = z0r + z0i;
    dst[1] = z0r - z0i;
}

// The split steps (k0 = 1, 5, ... <= M/2) that write an ordered pair in [lo, hi): step k0 writes
// the pairs k0 .. k0+3 and M-k0-3 .. M-k0, so those are two runs [first, last] of k0, one for
// each half. Either run may be empty (first > last); they may overlap.
struct SplitRuns {
    int first[2], last[2];
};
inline SplitRuns splitRuns(int M, int lo, int hi) {
    const auto up = [](int k) { return k < 1 ? 1 : 1 + (k - 1 + 3) / 4 * 4; }; // next k0 >= k
    const auto down = [](int k) { return k < 1 ? -3 : 1 + (k - 1) / 4 * 4; };  // k0 <= k
    const int top = down(M / 2);
    SplitRuns r;
    r.first[0] = up(lo - 3);
    r.last[0] = std::min(down(hi - 1), top);
    r.first[1] = up(M - 2 - hi);
    r.last[1] = std::min(down(M - lo), top);
    return r;
}

// splitReal writing only the steps that hold an ordered pair in [lo, hi) (pair 0 = DC and
// Nyquist); each step is splitReal's, so every pair written has its bits.
inline void splitRealPairs(const float* src, float* dst, int M, const float* wr, const float* wi,
                           int lo, int hi) {
    const float z0r = src[0], z0i = src[1];
    const SplitRuns r = splitRuns(M, lo, hi);
    for (int k0 = r.first[0]; k0 <= r.last[0]; k0 += 4)
        splitStep(src, dst, M, wr, wi, k0);
    // A step in both runs is run once (running it again would write the same values).
    for (int k0 = r.first[1]; k0 <= r.last[1]; k0 += 4)
        if (k0 < r.first[0] || k0 > r.last[0])
            splitStep(src, dst, M, wr, wi, k0);
    if (lo == 0 && hi > 0) {
        dst[0] = z0r + z0i;
        dst[1] = z0r - z0i;
    }
}

// Inverse of splitReal, times 2 (so that the unscaled inverse gives N x):
// Z[k] = P + Q, Z[M-k] = conj(P - Q), P = X[k] + conj X[M-k], Q = i conj(W_N^k) (X[k] - conj
// X[M-k]).
inline void mergeReal(const float* src, float* dst, int M, const float* wr, const float* wi) {
    const float x0 = src[0], xm = src[1];
    for (int k0 = 1; k0 <= M / 2; k0 += 4) {
        const int j0 = M - k0 - 3;
        const CV x = ldInterleaved(src + 2 * k0);
        CV y = ldInterleaved(src + 2 * j0);
        y.re = reverse(y.re);
        y.im = reverse(y.im);
        const CV p = {_mm_add_ps(x.re, y.re), _mm_sub_ps(x.im, y.im)};
        const CV d = {_mm_sub_ps(x.re, y.re), _mm_add_ps(x.im, y.im)};
        const CV cd = mulTw<true>(d, _mm_load_ps(wr + k0 - 1), _mm_load_ps(wi + k0 - 1));
        const CV q = {_mm_sub_ps(_mm_setzero_ps(), cd.im), cd.re}; // i * cd
        const CV zk = add(p, q);
        CV zm = sub(p, q);
        zm.re = reverse(zm.re);
        zm.im = reverse(_mm_sub_ps(_mm_setzero_ps(), zm.im));
        stInterleaved(dst + 2 * k0, zk);
        stInterleaved(dst + 2 * j0, zm);
    }
    dst[0] = x0 + xm;
    dst[1] = x0 - xm;
}

inline FftKernelTable makeKernelTable() {
    FftKernelTable t{};
    t.stage[0][0][0] = stage<2, false, false>;
    t.stage[0][0][1] = stage<3, false, false>;
    t.stage[0][0][2] = stage<4, false, false>;
    t.stage[0][0][3] = stage<5, false, false>;
    t.stage[0][1][0] = stage<2, false, true>;
    t.stage[0][1][1] = stage<3, false, true>;
    t.stage[0][1][2] = stage<4, false, true>;
    t.stage[0][1][3] = stage<5, false, true>;
    t.stage[1][0][0] = stage<2, true, false>;
    t.stage[1][0][1] = stage<3, true, false>;
    t.stage[1][0][2] = stage<4, true, false>;
    t.stage[1][0][3] = stage<5, true, false>;
    t.stage[1][1][0] = stage<2, true, true>;
    t.stage[1][1][1] = stage<3, true, true>;
    t.stage[1][1][2] = stage<4, true, true>;
    t.stage[1][1][3] = stage<5, true, true>;
    t.join[0] = joinLanes<false>;
    t.join[1] = joinLanes<true>;
    t.joinAfterRadix2[0] = joinLanesAfterRadix2<false>;
    t.joinAfterRadix2[1] = joinLanesAfterRadix2<true>;
    t.joinMasked = joinLanesMasked<false>;
    t.joinAfterRadix2Masked = joinLanesAfterRadix2Masked<false>;
    t.split = splitReal;
    t.splitPairs = splitRealPairs;
    t.merge = mergeReal;
    return t;
}

} // namespace velotone::VELOTONE_FFTK_NS
