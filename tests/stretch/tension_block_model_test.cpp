// The TensionDsp block computation against a plain, step-by-step model written independently of
// the engine's code: read positions, period search, band filter, formant shift, overlap-add and
// phase vocoder (with the crossfade of mode 200), pitch correction, fade-in and output resampling
// must agree bit for bit, block after block. Only the phase arithmetic (atan2, sine and cosine) is
// borrowed from the engine: its float approximations have tests of their own, and any other
// accurate form would differ in the last bits.
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filters/fft_engine.h"
#include "resample/kaiser_design.h"
#include "stretch/tension/tension_dsp.h"
#include "stretch/tension/tension_math.h"
#include "support/read_source.h"
#include "support/signals.h"
#include "velotone/velotone.h"

namespace velotone {
namespace {

using Source = testsupport::ReadSource;

// Resamples n points to m by linear interpolation with a step of n/m. With n = 4 and m = 8 the
// step is 0.5, and i = 7 lands at x = 3.5. Its right neighbour is clamped to src[3], so the tail
// holds the last value instead of reading past the end.
void lerp(const float* src, int n, float* dst, int m) {
    const float step = float(n) / float(m);
    for (int i = 0; i < m; ++i) {
        const float x = float(i) * step;
        const int k = int(x);
        const float f = x - float(k);
        dst[i] = (1.0f - f) * src[k] + f * src[std::min(k + 1, n - 1)];
    }
}

// Filters x in place, once forwards and once backwards, each time from cleared state. The phase
// shifts of the two passes cancel, so peaks stay where they were, while the magnitude response
// applies twice.
void zeroPhase(const LowpassCoefficients& c, float* x, int n) {
    for (int pass = 0; pass < 2; ++pass) {
        float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (int j = 0; j < n; ++j) {
            const int k = pass == 0 ? j : n - 1 - j;
            const float y = c.b0 * x[k] + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
            // The raw input has to be saved before x[k] is overwritten with the output below,
            // because the filter works in place.
            x2 = x1;
            x1 = x[k];
            y2 = y1;
            y1 = y;
            x[k] = y;
        }
    }
}

// One parameter set of the test. The same values go to the engine through its setters and to the
// model through its constructor.
struct Config {
    const char* name;
    int32_t channels, mode, quality;
    double pitch, duration;
    bool correction = false;
    double smoothing = 0.0;
    double formant = 1.0;
    bool timeDomain = true; // modes other than 200
    float rate = 44100.0f;
};

constexpr float kTwoPiF = 6.28318548f;
// Brings a phase into the range from -pi to just below pi by removing whole turns. For d = 7,
// floor(1.114 + 0.5) = 1 turn is taken off, leaving about 0.717.
float wrap(float d) {
    return d - kTwoPiF * std::floor(d / kTwoPiF + 0.5f);
}

// The whole engine written out plainly, one block at a time: fresh vectors in place of the work
// areas, every frame fetched from the input directly, no vector paths and no sliding accumulators.
class Model {
  public:
    // Keeps a reference to the input, not a copy, so the vector must outlive the model.
    Model(const Config& cfg, const std::vector<float>& input)
        : cfg_(cfg), in_(input), C_(cfg.channels) {
        const float sr = cfg.rate;
        sr_ = sr;
        rateScale_ = sr * (1.0f / 44100.0f);
        overlap_ = cfg.quality == VT_TENSION_QUALITY_FAST ? 4.0f : 6.0f;
        useHint_ = cfg.quality == VT_TENSION_QUALITY_FAST || cfg.quality == VT_TENSION_QUALITY_HIGH;
        decimate_ =
            cfg.quality == VT_TENSION_QUALITY_FAST || cfg.quality == VT_TENSION_QUALITY_NORMAL;
        uniform_ = cfg.quality == VT_TENSION_QUALITY_HIGH || cfg.quality == VT_TENSION_QUALITY_BEST;
        if (cfg.mode == VT_TENSION_MODE_VOCODER) {
            base_ = {4096};
            edges_ = {0, 22050};
            outputScale_ =
                cfg.quality == VT_TENSION_QUALITY_HIGH || cfg.quality == VT_TENSION_QUALITY_BEST
                    ? 0.29f
                    : 0.2175f;
            timeDomain_ = false;
        } else if (cfg.mode == VT_TENSION_MODE_ONE_BAND) {
            base_ = {2048};
            edges_ = {0, 22050};
            outputScale_ = 0.58f;
        } else { // four bands
            base_ = {4096, 4096, 2048, 1024};
            edges_ = {0, 300, 1300, 2700, 22050};
            outputScale_ = 0.6f;
        }
        // The phase vocoder path with overlap-add returns half the level of the time-domain path,
        // so the output scale is doubled to make up for it.
        if (cfg.mode != VT_TENSION_MODE_VOCODER && !cfg.timeDomain) {
            timeDomain_ = false;
            outputScale_ *= 2.0f;
        }
        B_ = int(base_.size());
        for (int b = 0; b < B_; ++b)
            size_.push_back(nearestPowerOfTwo(float(base_[size_t(b)]) * rateScale_));
        for (float e : edges_)
            edgeHz_.push_back(e * rateScale_);
        // The first band has the largest frame in every layout. Its size sets the block length,
        // the fade-in and the transform length of the band filter.
        size0_ = size_[0];
        // Windows for sizes 256 to 8192, stored at index log2(n) - 8, which is how bandLimit looks
        // them up.
        for (int k = 0; k < 6; ++k) {
            const int n = 256 << k;
            welch_[size_t(k)].resize(size_t(n));
            for (int i = 0; i < n; ++i) {
                // Dividing by n + 1 keeps t strictly inside -1 to 1, so the end points are small
                // but not zero: for n = 256 the first value is 1 - (255/257)^2, about 0.0155.
                const double t = (i - (n - 1) / 2.0) * 2.0 / (n + 1);
                welch_[size_t(k)][size_t(i)] = float(1.0 - t * t);
            }
        }
        fft_ = FftEngine::create(size0_, FftKind::Real);
        lp0_ = LowpassCoefficients::design(800.0, 0.5, double(sr));
        // These two filters run along the bins of a spectrum and not along time, so their design
        // rate is derived from the transform size.
        const float binRate = float(size0_) / rateScale_ * 10.7666016f;
        lp1_ = LowpassCoefficients::design(1000.0, 1.0, double(binRate));
        lp2_ = LowpassCoefficients::design(2000.0, 0.25, double(binRate));
        // Channel by channel, with the bands inside each channel; block() relies on this order
        // when it picks c * B_ + b.
        for (int c = 0; c < C_; ++c)
            for (int b = 0; b < B_; ++b)
                procs_.emplace_back(size_[size_t(b)], cfg.mode == VT_TENSION_MODE_VOCODER,
                                    timeDomain_, sr);
        // Row p holds the eight taps for an output lying p/500 of a sample after an input. At p =
        // 0 only tap 4 is h(0) = 1 and the others are practically zero, so the resampler then
        // returns the input of four samples earlier.
        for (int t = 0; t < 8; ++t)
            for (int p = 0; p < 500; ++p)
                kernel_[size_t(p)][size_t(t)] = float(h(500 * t + p - 2000));
        hist_.assign(size_t(C_), std::array<float, 7>{});
        phase_.assign(size_t(C_), 0.0);
        readPos_.assign(size_t(B_), 0);
        prevReadPos_.assign(size_t(B_), 0);
        position_.assign(size_t(B_), 0.0);
        ideal_.assign(size_t(B_), 0.0);
        bandPeriod_.assign(size_t(B_), -1.0f);
        lastPeriod_.assign(size_t(B_), 0.0f);
        offset_.assign(size_t(B_), 0);
        // Semitone steps upwards from 13.75 Hz; entry 60 is five octaves up, about 440 Hz. The
        // ascending order is what lets correct() stop its search early.
        for (int i = 0; i < 160; ++i)
            notes_[size_t(i)] = 13.75f * std::pow(2.0f, float(i) * 0.0833333358f);
        pitch_ = std::clamp(cfg.pitch, 0.1, 10.0);
        duration_ = std::clamp(cfg.duration, 0.1, 10.0);
        formant_ = std::clamp(cfg.formant, 0.1, 10.0);
        smoothing_ = float(std::clamp(cfg.smoothing, 0.0, 20.0) * double(rateScale_));
        // Must come last, as it reads the clamped pitch and duration as well as the band sizes.
        offsets();
    }

    // One block; the output of channel c in out[c].
    int block(std::vector<std::vector<float>>& out) {
        // Ratio of output length to input consumed before the pitch resampling: a hop of output
        // should use up hop / r input samples. The floor keeps that quotient bounded.
        const double r = std::max(duration_ * pitch_, 0.03);
        const int sizeMin = size_[size_t(B_ - 1)];
        // The smallest band sets the hop grid. With four bands at 44.1 kHz and overlap 6, 1024 / 6
        // rounds to 171 and L = 4 * 171 = 684.
        const int hopMin = int(std::floor(float(sizeMin) / overlap_ + 0.5f));
        const int L = (size0_ / sizeMin) * hopMin;
        const bool formantActive = std::fabs(1.0 - formant_) > 0.001;
        std::vector<std::vector<float>> blk(size_t(C_), std::vector<float>(size_t(L) * 20, 0.0f));
        std::vector<std::vector<float>> dry(static_cast<size_t>(C_));
        // While the fade-in lasts, the unprocessed input is fetched too, at the position the block
        // would have if nothing were stretched.
        if (fading_)
            dry = fetch(size0_, int(float(blockCounter_ * size0_) / overlap_));
        for (int b = 0; b < B_; ++b) {
            const int n = size_[size_t(b)];
            // Either way each band fills exactly L samples. With hopMin = 171, a 2048 band makes
            // two hops of 342, or four hops of 171 when hops are uniform.
            const int hop = uniform_ ? hopMin : (n / sizeMin) * hopMin;
            const int repeats = uniform_ ? L / hopMin : size0_ / n;
            float ola = uniform_ ? 1.0f / float(n / hopMin) : 1.0f / overlap_;
            if (cfg_.mode == VT_TENSION_MODE_VOCODER)
                ola = uniform_ ? float(n / hopMin) * 0.25f : 1.5f;
            // A negative value means no hint, so the first search of every block covers the full
            // lag range. Later repeats may start from the period just found.
            bandPeriod_[size_t(b)] = -1.0f;
            float P = 1.0f;
            int outOffset = 0;
            for (int rep = 0; rep < repeats; ++rep) {
                // The band offsets are often negative, so near the start of the input the sum is
                // held at zero.
                auto frames = fetch(n, std::max(0, readPos_[size_t(b)] + offset_[size_t(b)]));
                std::vector<float> mono(size_t(n), 0.0f);
                for (int c = 0; c < C_; ++c) {
                    if (B_ > 1 || formantActive)
                        bandLimit(frames[size_t(c)], n, edgeHz_[size_t(b + 1)], edgeHz_[size_t(b)]);
                    // The channels are summed for a single period search, so they all share one
                    // read position and stay aligned with each other. This has to happen before
                    // synthesise() overwrites the frames.
                    if (cfg_.mode != VT_TENSION_MODE_VOCODER)
                        for (int i = 0; i < n; ++i)
                            mono[size_t(i)] += frames[size_t(c)][size_t(i)];
                }
                if (cfg_.mode != VT_TENSION_MODE_VOCODER)
                    P = period(n, mono, useHint_ ? bandPeriod_[size_t(b)] : -1.0f, sizeMin);
                // The period divides the position error further down, so it must be positive.
                if (P <= 0)
                    P = 1.0f;
                // bandPeriod_ is only a hint within the block, while lastPeriod_ survives it and
                // gives correct() its pitch.
                bandPeriod_[size_t(b)] = lastPeriod_[size_t(b)] = P;
                for (int c = 0; c < C_; ++c) {
                    Proc& pr = procs_[size_t(c * B_ + b)];
                    std::vector<float>& f = frames[size_t(c)];
                    // The distance actually moved in the input, period jumps included, is what the
                    // phase differences must be measured against.
                    const double q =
                        pr.analyse(f.data(), readPos_[size_t(b)] - prevReadPos_[size_t(b)]);
                    pr.synthesise(f.data(), hop, pitch_, duration_);
                    // In this mode no period search runs; the period comes from the strongest
                    // spectral peak, and the last channel's value is the one kept. Halving bounds
                    // the jump size: at 44.1 kHz a period of 441 becomes 220.5.
                    if (cfg_.mode == VT_TENSION_MODE_VOCODER) {
                        P = float(std::fabs(q));
                        while (P > 300.0f * rateScale_)
                            P *= 0.5f;
                    }
                    for (int i = 0; i < hop; ++i)
                        blk[size_t(c)][size_t(outOffset + i)] +=
                            f[size_t(i)] * (outputScale_ * ola);
                }
                prevReadPos_[size_t(b)] = readPos_[size_t(b)];
                outOffset += hop;
                ideal_[size_t(b)] += hop / r;
                // Reading straight on by one hop joins seamlessly but ignores the stretch. The
                // position is therefore corrected towards the ideal one, but only by whole
                // periods, so the waveform stays in phase.
                const double natural = position_[size_t(b)] + hop;
                // Truncation leaves an error of less than one period. With hop 341, r = 1.125 and
                // P = 100, the third hop has natural 1023 and ideal 909.3, so k = 1 and reading
                // continues at 923. The first two hops are off by 37.9 and 75.8 and do not jump.
                const double k = std::trunc((natural - ideal_[size_t(b)]) / double(P));
                position_[size_t(b)] = natural - k * double(P);
                readPos_[size_t(b)] = int(position_[size_t(b)]);
            }
        }
        // Runs before the output resampling, so a new pitch already shapes this block's output
        // length, whereas r was fixed at the top and changes only with the next block.
        if (cfg_.correction)
            correct();
        // Once the pitch has moved after the fade-in, dividing the whole output so far by the
        // current r would shift the past as well. From then on the per-hop sums are kept and the
        // other bands follow band 0.
        if (incremental_) {
            for (int b = 1; b < B_; ++b)
                ideal_[size_t(b)] = ideal_[0];
        } else {
            // With a constant ratio the ideal position is recomputed from the total, so rounding
            // from the per-hop additions does not build up.
            totalOut_ += L;
            for (int b = 0; b < B_; ++b)
                ideal_[size_t(b)] = totalOut_ / r;
        }
        if (fading_) {
            for (int c = 0; c < C_; ++c)
                for (int i = 0; i < L; ++i) {
                    // The weight of the processed signal grows with the output position. For one
                    // band of 2048 at overlap 6, block 3 starts at 3 * 2048 / 6 = 1024, which
                    // gives 0.5 when smoothed_ is 1.
                    const float w = (float(i) + float(blockCounter_ * size0_) / overlap_) /
                                    (float(size0_) * smoothed_);
                    blk[size_t(c)][size_t(i)] =
                        (1.0f - w) * dry[size_t(c)][size_t(i)] + w * blk[size_t(c)][size_t(i)];
                }
        }
        int count = 0;
        out.assign(size_t(C_), {});
        if (cfg_.mode == VT_TENSION_MODE_VOCODER) {
            // The fraction of a sample that does not fit is carried over. With L = 683 and pitch
            // 1.5 the first block gives 455.33, so 455 samples; the next gives 455.67, again 455,
            // with 0.67 carried on.
            const double total = carry_ + L / pitch_;
            count = int(total);
            carry_ = total - std::trunc(total);
            for (int c = 0; c < C_; ++c) {
                out[size_t(c)].assign(blk[size_t(c)].begin(), blk[size_t(c)].begin() + L);
                if (count != L) {
                    out[size_t(c)].resize(size_t(count));
                    lerp(blk[size_t(c)].data(), L, out[size_t(c)].data(), count);
                }
            }
            blockCounter_ += 1;
            // Updated only after the block has been mixed, since the fade above and the band
            // filter need the old value. With smoothed_ at 1 and overlap 6, blocks 0 to 5 are
            // faded.
            fading_ = smoothed_ * overlap_ > float(blockCounter_);
            return count;
        }
        // Every channel has its own phase and history but takes the same steps, so each ends with
        // the same count.
        for (int c = 0; c < C_; ++c) {
            count = 0;
            auto& hs = hist_[size_t(c)];
            for (int j = 0; j < L; ++j) {
                const float x = blk[size_t(c)][size_t(j)];
                // The phase counts in 1/500 of an input sample. At pitch 0.8 the step is 400, so
                // the first input yields outputs at phases 0 and 400, and 800 - 500 = 300 is left
                // for the next. At pitch 10 most inputs yield none.
                while (phase_[size_t(c)] < 500.0) {
                    const auto& k = kernel_[size_t(int(phase_[size_t(c)]))];
                    // The order of these additions matters: float sums depend on it, and the
                    // result is compared bit for bit. The newest sample x is added last.
                    float y = hs[0] * k[7];
                    for (int t = 1; t < 7; ++t)
                        y += hs[size_t(t)] * k[size_t(7 - t)];
                    y += x * k[0];
                    out[size_t(c)].push_back(y);
                    ++count;
                    phase_[size_t(c)] += pitch_ * 500.0;
                }
                phase_[size_t(c)] -= 500.0;
                std::rotate(hs.begin(), hs.begin() + 1, hs.end());
                hs[6] = x;
            }
        }
        blockCounter_ += 1;
        fading_ = smoothed_ * overlap_ > float(blockCounter_);
        return count;
    }

  private:
    // The state of one band in one channel. Call analyse() and then synthesise() for each frame:
    // the first leaves the windowed frame or its spectrum, peaks and phases behind, and the second
    // consumes them. The accumulator, synthesis phases and averaged magnitudes carry over between
    // frames.
    struct Proc {
        Proc(int n, bool crossfade, bool timeDomain, float sr)
            : N(n), crossfade(crossfade), timeDomain(timeDomain), sr(sr), ana(size_t(n)),
              syn(size_t(n)), xw(size_t(n)), acc(size_t(2 * n + 16), 0.0f),
              work(size_t(2 * n + 16), 0.0f), mag(size_t(2 * n + 16), 0.0f),
              smooth(size_t(2 * n + 16), 0.0f), freq(size_t(2 * n + 16), 0.0f),
              prev(size_t(2 * n + 16), 0.0f), ph(size_t(2 * n + 16), 0.0f),
              sp(size_t(2 * n + 16), 0.0f), peaks(size_t(2 * n + 16), 0),
              bounds(size_t(2 * n + 16), 0), fft(FftEngine::create(n, FftKind::Real)) {
            window(ana, n, false, true);
            window(syn, n, true, true);
            window(xw, n, false, false);
        }
        // Fills w with a Hann or, if bh is set, a Blackman-Harris window. unitMean divides by the
        // mean absolute value, so the window's average is one whatever its size.
        static void window(std::vector<float>& w, int n, bool bh, bool unitMean) {
            std::vector<double> v(static_cast<size_t>(n));
            double sum = 0;
            for (int i = 0; i < n; ++i) {
                const double a = 2 * M_PI * i / (n - 1);
                v[size_t(i)] = bh ? 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) -
                                        0.01168 * std::cos(3 * a)
                                  : (1 - std::cos(a)) / 2;
                sum += std::fabs(v[size_t(i)]);
            }
            for (int i = 0; i < n; ++i)
                w[size_t(i)] = float(unitMean ? v[size_t(i)] / (sum / n) : v[size_t(i)]);
        }
        // Applied before the forward and after the backward transform, it makes phases refer to
        // the middle of the frame instead of its start. Two swaps cancel, so the frame comes back
        // in order.
        void swapHalves() {
            for (int i = 0; i < N / 2; ++i)
                std::swap(work[size_t(i)], work[size_t(N / 2 + i)]);
        }
        double analyse(const float* frame, int hop) {
            const int h = N / 2;
            std::fill(work.begin(), work.begin() + 2 * N, 0.0f);
            // Phase advance of bin 1 over the hop. It divides the phase deviation below, so a hop
            // of zero is counted as one.
            const float omega = float(double(hop == 0 ? 1 : hop) * (2 * M_PI) / N);
            const float binHz = sr / float(N);
            // In the first frame the first half uses the window's middle value throughout. No
            // earlier frame overlaps it, so a rising window would fade in the start.
            for (int i = 0; i < N; ++i)
                work[size_t(i)] = frame[i] * ana[size_t((first && i < h) ? h : i)];
            // The windowed frame stays in work for synthesise(), and a period of 1 stands for no
            // estimate.
            if (timeDomain)
                return 1.0;
            swapHalves();
            fft->transform(work.data(), work.data(), FftDirection::Forward);
            meanMag = 0.0f;
            for (int k = 0; k < h; ++k) {
                const float re = work[size_t(2 * k)], im = work[size_t(2 * k + 1)];
                ph[size_t(k)] = phasemath::atan2One(im, re);
                mag[size_t(k)] = 2.0f * std::sqrt(re * re + im * im);
                meanMag += mag[size_t(k)] * (1.0f / float(h));
                smooth[size_t(k)] =
                    mag[size_t(k)] * (1.0f / 3.0f) + smooth[size_t(k)] * (2.0f / 3.0f);
            }
            // Bin 0 always counts as a peak, so there is at least one region even in silence.
            peaks[0] = 0;
            count = 1;
            for (int k = 1; k <= N / 4; ++k) {
                // A peak must exceed both neighbours by this margin, which keeps flat stretches
                // and silence from producing any.
                const float t = mag[size_t(k)] - 0.001f;
                if (t > mag[size_t(k - 1)] && t > mag[size_t(k + 1)])
                    peaks[size_t(count++)] = k;
            }
            peaks[size_t(count)] = h;
            bounds[0] = 0;
            // Neighbouring regions meet at the weakest bin between their peaks. If no bin is
            // weaker than both peaks the midpoint stays, for example 15 for peaks 10 and 20. The
            // last region is then stretched to the end of the half spectrum.
            for (int i = 0; i < count; ++i) {
                const int a = peaks[size_t(i)], b = peaks[size_t(i + 1)];
                int m = (a + b) / 2;
                float best = std::min(mag[size_t(a)], mag[size_t(b)]);
                if (a != b)
                    for (int j = a; j < b; ++j)
                        if (mag[size_t(j)] < best)
                            best = mag[size_t(j)], m = j;
                bounds[size_t(i + 1)] = m;
            }
            bounds[size_t(count)] = h;
            int kBest = 0;
            float fBest = 0.0f, magBest = 0.0f;
            for (int i = 0; i < count; ++i) {
                const int k = peaks[size_t(i)];
                // The deviation from the phase advance expected at the bin centre gives the true
                // frequency. For 441 Hz at 44.1 kHz and N = 2048, bin 20 is centred at 430.7 Hz; d
                // / omega is about 0.48, so 20.48 * 21.53 Hz gives 441 Hz and a period of 100.
                const float d = wrap((ph[size_t(k)] - prev[size_t(k)]) - float(k) * omega);
                freq[size_t(k)] = (d / omega + float(k)) * binHz;
                if (mag[size_t(k)] > magBest)
                    magBest = mag[size_t(k)], kBest = k, fBest = freq[size_t(k)];
            }
            if (first)
                std::copy_n(ph.begin(), h, sp.begin());
            // Must follow the frequency estimates, which need the previous frame's phases. From
            // here on prev holds the current frame's phases, and synthesise() reads it as such.
            std::copy_n(ph.begin(), h, prev.begin());
            // Bin 0 as the strongest peak, or a frequency below 1 Hz, gives no usable period.
            return kBest != 0 && fBest >= 1.0f ? double(sr / fBest) : 1.0;
        }
        void synthesise(float* frame, int hop, double pitch, double duration) {
            const int h = N / 2;
            if (!timeDomain) {
                const float binHz = sr / float(N);
                const float omega = float(double(hop) * (2 * M_PI) / N);
                for (int i = 0; i < count; ++i) {
                    const int k = peaks[size_t(i)];
                    const float m = mag[size_t(k)];
                    // Moves the peak's phase on by its measured frequency over the output hop,
                    // which may differ from the distance moved in the input.
                    sp[size_t(k)] +=
                        (freq[size_t(k)] - float(k) * binHz) * (omega / binHz) + float(k) * omega;
                    // Peaks weaker than the average magnitude take their analysis phase instead of
                    // the accumulated one.
                    if (meanMag > m)
                        sp[size_t(k)] = prev[size_t(k)];
                    float s = float(duration * pitch);
                    // The average already contains a third of the new magnitude, so this is true
                    // when m exceeds twice the earlier average. Such an onset restarts from its
                    // own phases, and its region keeps its phase offsets unscaled.
                    if (m > 1.5f * smooth[size_t(k)]) {
                        sp[size_t(k)] = prev[size_t(k)];
                        s = 1.0f;
                    }
                    // Bins of a region are locked to their peak, keeping their analysed phase
                    // distance from it times s. At j == k the distance is zero, so the peak's
                    // phase survives for the bins after it.
                    for (int j = bounds[size_t(i)]; j < bounds[size_t(i + 1)]; ++j)
                        sp[size_t(j)] = wrap(prev[size_t(j)] - prev[size_t(k)]) * s + sp[size_t(k)];
                }
                // Pitch resampling would move bins above this limit beyond half the sample rate.
                // For N = 1024, pitch 2 keeps bins below 256, while a pitch below 1 puts the limit
                // past the last bin and keeps all.
                const int cutoff = int((double(sr) * 0.5 / pitch) / double(binHz));
                for (int k = 0; k < h; ++k) {
                    const float a = k < cutoff ? mag[size_t(k)] : 0.0f;
                    sp[size_t(k)] = wrap(sp[size_t(k)]);
                    float sn, cs;
                    phasemath::sinCosOne(sp[size_t(k)], sn, cs);
                    work[size_t(2 * k)] = a * cs;
                    work[size_t(2 * k + 1)] = a * sn;
                }
                work[0] *= 0.5f;
                work[1] = 0.0f;
                for (int i = 0; i < N; ++i)
                    work[size_t(i)] *= 1.0f / float(N);
                fft->transform(work.data(), work.data(), FftDirection::Backward);
                swapHalves();
            }
            // Crossfading replaces the accumulator by weight and does not use the synthesis
            // window. The first frame's first half has weight 1, since there is only silence to
            // fade from.
            if (crossfade) {
                for (int i = 0; i < N; ++i) {
                    const float w = (first && i < h) ? 1.0f : xw[size_t(i)];
                    acc[size_t(i)] = work[size_t(i)] * w + acc[size_t(i)] * (1.0f - w);
                }
            } else {
                for (int i = 0; i < N; ++i) {
                    work[size_t(i)] *= syn[size_t((first && i < h) ? h : i)];
                    acc[size_t(i)] += timeDomain ? work[size_t(i)] : work[size_t(i)] * 0.25f;
                }
            }
            // No later frame reaches these samples, so they are final and can be handed out.
            for (int i = 0; i < hop; ++i)
                frame[i] = acc[size_t(i)];
            // Values from index N upwards are never written and stay zero, so the shift also
            // clears the tail for the next frame.
            for (int i = 0; i < N; ++i)
                acc[size_t(i)] = acc[size_t(i + hop)];
            // Cleared only here, so that analyse() and synthesise() treat the same first frame
            // alike.
            first = false;
        }
        int N;
        bool crossfade, timeDomain;
        float sr;
        std::vector<float> ana, syn, xw, acc, work, mag, smooth, freq, prev, ph, sp;
        std::vector<int> peaks, bounds;
        std::unique_ptr<FftEngine> fft;
        int count = 0;
        float meanMag = 0.0f;
        bool first = true;
    };

    // Kaiser-windowed sinc over -2000 to 2000, with 500 steps per input sample. At zero the
    // formula would be 0/0, so its limit of 1 is returned directly.
    static double h(int d) {
        if (d == 0)
            return 1.0;
        if (d == -2000)
            return 0.0;
        const double x = std::abs(d);
        return besselI0(7.19606 * std::sqrt(1 - x * x * 2.5e-7)) / besselI0(7.19606) *
               std::sin(2 * M_PI * x / 1000) / (M_PI * x) * 500;
    }

    // Splits the interleaved input into one vector per channel. Samples past the end of the input
    // are left at zero.
    std::vector<std::vector<float>> fetch(int n, int pos) {
        std::vector<std::vector<float>> f(size_t(C_), std::vector<float>(size_t(n), 0.0f));
        const size_t frames = in_.size() / size_t(C_);
        for (int c = 0; c < C_; ++c)
            for (int i = 0; i < n; ++i)
                if (size_t(pos + i) < frames)
                    f[size_t(c)][size_t(i)] = in_[size_t(pos + i) * size_t(C_) + size_t(c)];
        return f;
    }

    // Shifts the bands' read positions against each other, as their frames differ in length. It
    // depends on pitch and duration and must run again whenever either changes.
    void offsets() {
        const double r = std::max(pitch_ * duration_, 0.03);
        const float rf = float(r);
        static const float X[13] = {0.5f,  0.7f, 0.85f, 0.9f, 0.95f, 1.0f, 1.05f,
                                    1.15f, 1.2f, 1.33f, 1.5f, 1.75f, 2.0f};
        static const float Y[13] = {1.1f,  0.65f, 0.33f, 0.19f, 0.15f, 0.0f, 0.15f,
                                    0.27f, 0.32f, 0.41f, 0.49f, 0.7f,  0.71f};
        double y = double(Y[12]);
        // Linear interpolation in the table, held constant outside it. A ratio of 1.1 lies halfway
        // between 1.05 and 1.15 and gives y = 0.21; a ratio of 1 gives no shift.
        if (rf < X[0])
            y = double(Y[0]);
        else if (rf < X[12])
            for (int i = 1; i < 13; ++i)
                if (X[i - 1] <= rf && rf < X[i]) {
                    const float t = (rf - X[i - 1]) / (X[i] - X[i - 1]);
                    y = double(Y[i - 1]) * (1 - double(t)) + double(Y[i]) * double(t);
                    break;
                }
        // Half the difference in frame length, scaled by y and signed by the direction of the
        // stretch. For r = 1.1 and sizes 4096, 4096, 2048 and 1024 the offsets are 0, 0, 215 and
        // 322.
        for (int b = 0; b < B_; ++b) {
            const int d =
                r < 1 ? size_[size_t(b)] / 2 - size0_ / 2 : size0_ / 2 - size_[size_t(b)] / 2;
            offset_[size_t(b)] = int(d * y);
        }
        if (B_ == 1)
            offset_[0] = 0;
        int lo = 999999, hi = 0;
        for (int b = 0; b < B_; ++b) {
            lo = std::min(lo, offset_[size_t(b)]);
            hi = std::max(hi, offset_[size_t(b)]);
        }
        // A common shift for all bands, applied to a single band too. In the same example it is
        // 107 + 0 + 322 = 429, leaving -429, -429, -214 and -107.
        for (int b = 0; b < B_; ++b)
            offset_[size_t(b)] -= int((r < 1 ? -1 : 1) * 512 * y) + lo + hi;
    }

    // Moves the spectral envelope by the factor F while the phases stay as they are. The envelope
    // is the smoothed magnitude, and each bin is scaled by the ratio of the warped to the original
    // envelope.
    void formants(float* X, int N, float F) {
        const int h = N / 2;
        const auto sN = static_cast<size_t>(N), sh = static_cast<size_t>(h);
        std::vector<float> env(sN, 0.0f), warped(sN, 0.0f), ph(sh), mag(sh);
        for (int k = 0; k < h; ++k) {
            ph[size_t(k)] = std::atan2(X[2 * k + 1], X[2 * k]);
            mag[size_t(k)] = std::sqrt(X[2 * k] * X[2 * k] + X[2 * k + 1] * X[2 * k + 1]);
            env[size_t(k)] = mag[size_t(k)];
        }
        zeroPhase(lp2_, env.data(), h);
        const float inv = 1.0f / F;
        // For F of at least 1 the lower h / F bins are stretched over the whole half spectrum.
        // Below 1 the envelope is squeezed instead: with h = 2048 and F = 0.75 it fills 1536 bins
        // and the rest of warped stays zero.
        if (F >= 1.0f)
            lerp(env.data(), int(float(h) * inv + 0.5f), warped.data(), h);
        else
            lerp(env.data(), h, warped.data(), int(float(h) / inv + 0.5f));
        // Bins with an empty envelope get a ratio of 1, which avoids a division by zero.
        for (int k = 0; k < h; ++k)
            env[size_t(k)] =
                std::fabs(env[size_t(k)]) > 0 ? warped[size_t(k)] / env[size_t(k)] : 1.0f;
        zeroPhase(lp1_, env.data(), h);
        const float g = std::sqrt(1.0f / F);
        for (int k = 0; k < h; ++k) {
            const float m = env[size_t(k)] * mag[size_t(k)] * g;
            X[2 * k] = m * std::cos(ph[size_t(k)]);
            X[2 * k + 1] = m * std::sin(ph[size_t(k)]);
        }
    }

    // Keeps the part of a frame between fLo and fHi. Every band is zero-padded to the largest
    // size, so all bands share one bin grid and their edges fall on the same bins.
    void bandLimit(std::vector<float>& frame, int n, float fHi, float fLo) {
        const int N = size0_;
        std::vector<float> x(size_t(2 * N + 2), 0.0f);
        const auto& w = welch_[size_t(__builtin_ctz(unsigned(n)) - 8)];
        // During the fade-in the first half is left unwindowed, so the start of the signal is not
        // attenuated.
        for (int i = 0; i < n; ++i)
            x[size_t(i)] =
                (fading_ && i < n / 2) ? frame[size_t(i)] : frame[size_t(i)] * w[size_t(i)];
        fft_->transform(x.data(), x.data(), FftDirection::Forward);
        if (std::fabs(1.0 - formant_) > 0.001)
            formants(x.data(), N, float(formant_));
        const double binsPerHz = 1.0 / (double(sr_) / N);
        auto mul = [&](int p, float g) {
            x[size_t(2 * p)] *= g;
            x[size_t(2 * p + 1)] *= g;
        };
        // Ramps down over the last sixteenth below the edge. For 1300 Hz at 44.1 kHz with size
        // 4096, hi = 120 and width = 7, so bins 113 to 119 fall from 1 to 1/7.
        const int hi = int(double(fHi) * binsPerHz);
        int width = int(float(hi) / 16.0f);
        int s = std::max(hi - width, 0);
        for (int i = 0; i < width; ++i)
            mul(s + i, 1.0f - float(i) / float(width));
        for (int p = std::min(hi, N / 2); p < N / 2; ++p)
            x[size_t(2 * p)] = x[size_t(2 * p + 1)] = 0.0f;
        // The band above ramps up over the same bins: 113 to 119 rise from 0 to 6/7. The gains of
        // two neighbouring bands add up to one there.
        const int lo = int(double(fLo) * binsPerHz);
        width = int(float(lo) / 16.0f);
        s = lo - width;
        for (int i = 0; i < width; ++i)
            mul(std::max(s, 0) + i, float(i) / float(width));
        for (int p = 0; p < s; ++p)
            x[size_t(2 * p)] = x[size_t(2 * p + 1)] = 0.0f;
        x[0] *= 0.5f;
        x[1] = 0.0f;
        for (int i = 0; i < N; ++i)
            x[size_t(i)] *= 1.0f / float(N);
        fft_->transform(x.data(), x.data(), FftDirection::Backward);
        std::copy_n(x.begin(), n, frame.begin());
    }

    // Returns the period in input samples, at least 1 from the difference search and exactly 1
    // when the autocorrelation finds none. The frame may be filtered in place, so the caller must
    // not need it afterwards.
    float period(int n, std::vector<float>& frame, float hint, int sizeMin) {
        // Pitch correction needs a finer value than a whole number of samples, so it uses the
        // autocorrelation of a lowpassed, decimated frame with interpolation around the maximum.
        if (B_ == 1 && cfg_.correction) {
            zeroPhase(lp0_, frame.data(), n);
            std::vector<float> dec(size_t(n), 0.0f);
            lerp(frame.data(), n, dec.data(), n / 4);
            // For n = 2048 the 512 decimated points are followed by zeros, and lags below M = 128
            // are searched, which is up to 512 input samples. The extra entry R[M] stays zero and
            // makes reading one lag ahead legal.
            const int m = n / 2, M = m / 8;
            std::vector<float> R(size_t(M + 1), 0.0f);
            for (int tau = 0; tau < M; ++tau) {
                double s = 0;
                for (int i = 0; i <= m - 2 - tau; ++i)
                    s += double(dec[size_t(i)]) * double(dec[size_t(i + tau)]);
                R[size_t(tau)] = float(s);
            }
            // Starts at lag 20 for m = 1024, then walks down until the curve rises again, so the
            // maximum around lag zero is not mistaken for the period.
            int tau = int(m * 0.02);
            if (R[0] > R[size_t(tau)])
                while (tau < M) {
                    const bool up = R[size_t(tau + 1)] >= R[size_t(tau)];
                    ++tau;
                    if (up)
                        break;
                }
            int k = tau;
            float top = 0.0f;
            for (int t = tau; t < M; ++t)
                if (R[size_t(t)] > 0 && R[size_t(t)] > top)
                    top = R[size_t(t)], k = t;
            double q = 0;
            if (R[size_t(k)] != 0) {
                q = k;
                if (k > 0) {
                    // Vertex of the parabola through three points. For values 6, 10 and 8, a = 4
                    // and b = 2, so the peak lies 2 / 12 = 0.17 lags to the right. The tiny
                    // constant avoids 0/0 when all three are equal.
                    const float a = R[size_t(k)] - R[size_t(k - 1)];
                    const float b = R[size_t(k)] - R[size_t(k + 1)];
                    q = k + double(a - b) / (2 * double(a + b) + 2e-30);
                }
            }
            return q == 0 ? 1.0f : float(4 * q);
        }
        int d = 1, nd = n;
        std::vector<float> x(size_t(3 * n), 0.0f);
        if (decimate_) {
            // Larger frames are decimated more: with sizeMin = 1024, sizes 4096, 2048 and 1024
            // give factors 7, 3 and 1.
            d = std::max((n / sizeMin) * 2 - 1, 1);
            nd = n / d;
            lerp(frame.data(), n, x.data(), nd);
        } else {
            std::copy(frame.begin(), frame.end(), x.begin());
        }
        const int lo = nd / 8, hi = nd / 2, W = hi - lo;
        int start = lo, end = hi;
        // A hint narrows the search to nd / 32 lags on either side of the earlier period, still
        // within the full range.
        if (hint > 0) {
            const int c = int(hint / float(d));
            start = std::max(c - nd / 32, lo);
            end = std::min(c + nd / 32, hi);
        }
        float best = 999999;
        int bestL = 0;
        // Sums absolute differences at every eighth point and keeps the lag with the smallest sum.
        // The strict comparison lets the shortest lag win a tie, so silence gives the first lag
        // searched.
        for (int L = start; L < end; ++L) {
            float s = 0;
            for (int j = 0; j <= W; j += 8)
                s += std::fabs(x[size_t(start + j)] - x[size_t(start + L + j)]);
            if (s < best)
                best = s, bestL = L;
        }
        return std::max(float(bestL * d), 1.0f);
    }

    // Steers the pitch so that the first band's period lands on the nearest note, approaching the
    // target block by block.
    void correct() {
        const float f0 = sr_ / lastPeriod_[0];
        const double tune = 440.0 * 0.0022727272727272726;
        float best = 99999;
        int idx = -1;
        // The distances fall until the nearest note is passed, so the first one that does not
        // shrink ends the search. For 452 Hz, 440 is 12 away and 466.16 is 14.16 away, so 440
        // wins.
        for (int i = 0; i < 160; ++i) {
            const float dist = std::fabs(notes_[size_t(i)] - f0);
            if (!(dist < best))
                break;
            idx = i, best = dist;
        }
        const double target = idx > 0 ? double(notes_[size_t(idx)]) * tune : double(f0);
        double ratio = target > 0 ? target / double(f0) : 1.0;
        // A period of 1 means that none was found, so no correction is aimed for.
        if (lastPeriod_[0] <= 1.0f)
            ratio = 1.0;
        // Weighted mean of the previous ratio and the new one. With a smoothing of 2, a previous
        // value of 1 and a ratio of 0.9735, the result is about 0.991. A smoothing of 0 takes the
        // new ratio at once.
        const double s = (double(smoothed_ * smoothing_) + ratio) / (double(smoothing_) + 1.0);
        smoothed_ = float(s);
        const double v = std::clamp(s, 0.1, 10.0);
        if (v != pitch_ && !fading_)
            incremental_ = true;
        pitch_ = v;
        offsets();
    }

    Config cfg_;
    const std::vector<float>& in_;
    int C_, B_ = 0, size0_ = 0;
    float sr_, rateScale_, overlap_, outputScale_;
    bool useHint_, decimate_, uniform_;
    std::vector<int> base_, size_;
    std::vector<float> edges_, edgeHz_;
    std::array<std::vector<float>, 6> welch_;
    std::unique_ptr<FftEngine> fft_;
    LowpassCoefficients lp0_, lp1_, lp2_;
    std::vector<Proc> procs_;
    std::array<std::array<float, 8>, 500> kernel_{};
    std::vector<std::array<float, 7>> hist_;
    std::vector<double> phase_;
    // readPos_ is the truncated form of position_; the fractions are kept there so that they are
    // not lost from hop to hop.
    std::vector<int> readPos_, prevReadPos_, offset_;
    std::vector<double> position_, ideal_;
    std::vector<float> bandPeriod_, lastPeriod_;
    std::array<float, 160> notes_{};
    double pitch_, duration_, formant_;
    float smoothing_;
    // totalOut_ advances only until incremental_ is set, and incremental_ is never cleared again.
    int totalOut_ = 0, blockCounter_ = 0;
    bool fading_ = true, incremental_ = false, timeDomain_ = true;
    double carry_ = 0.0;
    // Besides being the smoothed correction ratio, this also scales the length of the fade-in;
    // without correction it stays at 1.
    float smoothed_ = 1.0f;
};

const Config kConfigs[] = {
    {"one band, stretch and shift", 1, VT_TENSION_MODE_ONE_BAND, VT_TENSION_QUALITY_NORMAL, 1.25,
     0.9},
    {"one band, fast quality, slow down", 2, VT_TENSION_MODE_ONE_BAND, VT_TENSION_QUALITY_FAST, 0.8,
     1.6},
    {"four bands, uniform hops with hints", 2, VT_TENSION_MODE_FOUR_BANDS, VT_TENSION_QUALITY_HIGH,
     0.85, 1.5},
    {"four bands, decimated search", 1, VT_TENSION_MODE_FOUR_BANDS, VT_TENSION_QUALITY_NORMAL, 1.3,
     1.2},
    {"one band, pitch correction", 1, VT_TENSION_MODE_ONE_BAND, VT_TENSION_QUALITY_NORMAL, 1.0, 1.1,
     true, 2.0},
    {"one band, formants up", 1, VT_TENSION_MODE_ONE_BAND, VT_TENSION_QUALITY_NORMAL, 1.2, 1.0,
     false, 0.0, 1.3},
    {"four bands, formants down", 2, VT_TENSION_MODE_FOUR_BANDS, VT_TENSION_QUALITY_BEST, 0.9, 1.3,
     false, 0.0, 0.75},
    {"vocoder mode, shift up", 2, VT_TENSION_MODE_VOCODER, VT_TENSION_QUALITY_NORMAL, 1.5, 1.0},
    {"vocoder mode, uniform hops, slow down", 1, VT_TENSION_MODE_VOCODER, VT_TENSION_QUALITY_HIGH,
     0.9, 1.4},
    {"four bands through the phase vocoder", 2, VT_TENSION_MODE_FOUR_BANDS,
     VT_TENSION_QUALITY_NORMAL, 1.2, 1.1, false, 0.0, 1.0, false},
    {"48 kHz, pitch correction", 1, VT_TENSION_MODE_ONE_BAND, VT_TENSION_QUALITY_NORMAL, 1.0, 0.8,
     true, 0.23, 1.0, true, 48000.0f},
    {"48 kHz, four bands, formants", 2, VT_TENSION_MODE_FOUR_BANDS, VT_TENSION_QUALITY_FAST, 1.1,
     0.7, false, 0.0, 1.2, true, 48000.0f},
    {"22.05 kHz, vocoder mode", 1, VT_TENSION_MODE_VOCODER, VT_TENSION_QUALITY_BEST, 0.7, 1.2,
     false, 0.0, 1.0, true, 22050.0f},
};

class TensionBlockModel : public testing::TestWithParam<Config> {};

TEST_P(TensionBlockModel, BlocksMatchAStepByStepModelBitForBit) {
    const Config& cfg = GetParam();
    Source s;
    s.channels = cfg.channels;
    // 452 Hz lies between two notes, so the correction has something to do.
    s.data = cfg.correction ? testsupport::sine(452, double(cfg.rate), 40000, 0.5, cfg.channels)
                            : testsupport::musicLike(double(cfg.rate), 40000, cfg.channels);
    TensionDsp t(cfg.channels, cfg.rate, cfg.mode, cfg.quality, &Source::read, &s);
    ASSERT_TRUE(t.initialised());
    if (cfg.correction) {
        ASSERT_EQ(t.set(VT_TENSION_PITCH_CORRECTION, 1), 0);
        t.set(VT_TENSION_CORRECTION_SMOOTHING, cfg.smoothing);
    }
    t.set(VT_TENSION_PITCH, cfg.pitch);
    t.set(VT_TENSION_DURATION, cfg.duration);
    t.set(VT_TENSION_FORMANT, cfg.formant);
    t.set(VT_TENSION_TIME_DOMAIN, cfg.timeDomain ? 1 : 0);
    Model m(cfg, s.data);
    std::vector<std::vector<float>> want;
    // Without correction the fade-in ends after at most six blocks, so the comparison covers both
    // the fade and the steady state after it.
    for (int block = 0; block < 14; ++block) {
        SCOPED_TRACE(block);
        const int32_t n = t.processBlock();
        const int expected = m.block(want);
        // The lengths must agree before n samples are compared, as the model's vectors hold only
        // the expected number.
        ASSERT_EQ(n, expected);
        for (int32_t c = 0; c < cfg.channels; ++c)
            ASSERT_TRUE(testsupport::bitEqual(want[size_t(c)].data(), t.blockOut(c), size_t(n)))
                << "channel " << c;
    }
}

// Test names may hold only letters and digits here, so spaces and commas are dropped.
// Configuration names must therefore still differ without them.
INSTANTIATE_TEST_SUITE_P(Layouts, TensionBlockModel, testing::ValuesIn(kConfigs),
                         [](const testing::TestParamInfo<Config>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c)))
                                     name += *c;
                             return name;
                         });

} // namespace
} // namespace velotone
