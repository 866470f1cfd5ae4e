// The own resampler against a plain model written straight from its algorithm: one channel and
// one output at a time, no unrolled or interleaved paths, its own tables and filters. Any slip in
// a length, a table, a block step, the dropped start or the flush limit shows up as a bit
// difference.
#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "filters/fft_engine.h"
#include "resample/kaiser_design.h"
#include "resample/rational_resampler.h"
#include "resample_measure.h"
#include "support/signals.h"

using namespace velotone;

namespace {

// Works in two stages through an intermediate rate Fm_. Upsampling runs the polyphase bank from
// fin to Fm_, filters there by FFT and keeps one sample in F_. Downsampling inserts F_ - 1 zeros
// between samples, filters by FFT at Fm_, then runs the bank down to fout. Positions are counted
// in ticks of R_, the least common multiple of both rates.
class ModelResampler {
  public:
    ModelResampler(int64_t fin, int64_t fout, int64_t C, int A, int B, int base)
        : fin_(fin), fout_(fout), C_(C), up_(fout > fin) {
        const int64_t g = std::gcd(fin, fout);
        const int64_t q = up_ ? fin / g : fout / g;
        // F_ has to divide q for the tick steps below to be whole. For 44100 to 48000, q is 147
        // and F_ is 3, which gives Fm_ = 144000 and R_ = 7056000.
        F_ = q == 1 ? 1 : (q % 2 == 0 ? 2 : 3);
        g_ = g;
        R_ = (fin / g) * fout;
        Fm_ = F_ * (up_ ? fout : fin);
        // The constant is 1 / 14.36. D is the transition width times (length - 1) over the sample
        // rate, so A = 140 gives about 9.196.
        const double D = A > 21 ? (A - 7.95) * 0.06963788300835655 : 0.9222;
        const double beta = kaiserBeta(A);
        const double i0 = besselI0(beta);
        // Doubles the base length until the transition band is narrower than B, keeping the length
        // odd so the filter has a centre tap. With Fm_ = 144000, A = 60, B = 4000 and base 63, the
        // lengths tried are 63, 125 and 251; 125 still gives about 4209, 251 gives about 2088.
        for (int j = 0;; ++j) {
            N2_ = int64_t(base) << j;
            if (N2_ % 2 == 0)
                N2_ -= 1;
            if (double(B) > double(Fm_) * D / double(N2_ - 1))
                break;
        }
        // The transform is at least twice the filter length, so half_ input samples plus the
        // filter's tail fit without wrapping round. N2_ = 1023 gives p2 = 1024 and M_ = 2048.
        int64_t p2 = 1;
        while (p2 < N2_)
            p2 *= 2;
        M_ = std::max<int64_t>(2 * p2, 32); // the engine's smallest real transform
        half_ = M_ / 2;

        fft_ = FftEngine::create(int32_t(M_), FftKind::Real);
        spectrum_.assign(size_t(M_), 0.0f);
        const double delta2 = double(Fm_) * D / double(N2_ - 1);
        // Upsampling puts the cutoff at fin / 2. Downsampling lowers it by half the transition
        // width so that the band ends at fout / 2, and its factor Fm_ / fin makes up for the level
        // lost to the inserted zeros. The leading 2.0 is undone by the 0.5 in convolve.
        for (int64_t n = -(N2_ / 2); n <= N2_ / 2; ++n) {
            const double w = kaiserWindow(int(N2_), int(n), beta, i0);
            double tap;
            if (up_)
                tap = 2.0 * w * sincLowpass(int(n), double(fin / 2), double(Fm_)) / double(M_);
            else
                tap = 2.0 *
                      (w * sincLowpass(int(n), (double(fout) - delta2) * 0.5, double(Fm_)) *
                       double(Fm_)) /
                      (double(fin) * double(M_));
            spectrum_[size_t(N2_ / 2 + n)] = float(tap);
        }
        fft_->transform(spectrum_.data(), spectrum_.data(), FftDirection::Forward);

        // Here fout divides fin and the FFT filter already runs at fin, so the second stage just
        // picks samples: one unit tap, stepping fin / fout.
        if (!up_ && F_ == 1) {
            N1_ = T_ = P_ = 1;
            bank_ = {1.0f};
            phaseTable_ = {0};
            advanceTable_ = {fin / fout};
        } else {
            // The first filter may use the whole gap between fin / 2 and Fm_ / 2 as its
            // transition, which keeps it short. For 44100 to 48000 at A = 140, d1 is 49950 and N1_
            // is 1299.
            const int64_t d1 = Fm_ / 2 - fin / 2;
            N1_ = int64_t(2.0 / (2.0 * double(d1)) * double(R_) * D + 1.0);
            if (N1_ % 2 == 0)
                N1_ += 1;
            const double fc1 = double(fin / 2) + 0.5 * double(d1);
            P_ = up_ ? R_ / fin : R_ / Fm_;
            // Rounded up so that the last tap has a column: 1299 taps over 160 phases need 9 per
            // row, and unused slots stay zero.
            T_ = N1_ / P_ + 1;
            bank_.assign(size_t(P_ * T_), 0.0f);
            const double divisor = up_ ? double(fin) : double(Fm_);
            for (int64_t n = -(N1_ / 2); n <= N1_ / 2; ++n) {
                const double tap = kaiserWindow(int(N1_), int(n), beta, i0) *
                                   sincLowpass(int(n), fc1, double(R_)) * double(R_) / divisor;
                // Consecutive taps go to consecutive rows. With P_ = 160 and T_ = 9, tap 330 is
                // row 10, column 2, slot 92.
                const int64_t idx = N1_ / 2 + n;
                bank_[size_t((idx % P_) * T_ + idx / P_)] = float(tap);
            }
            const int64_t cycle = up_ ? F_ * P_ : P_;
            const int64_t S = up_ ? R_ / (fout * F_) : R_ / fout;
            phaseTable_.assign(size_t(cycle), 0);
            advanceTable_.assign(size_t(cycle), 0);
            for (int64_t k = 0; k < cycle; ++k) {
                // Gives the row for output k, wrapping P_ to 0. With P_ = 160 and S = 49 the rows
                // begin 0, 111, 62, 13, 124.
                int64_t row = P_ - (S * k) % P_;
                phaseTable_[size_t(k)] = row == P_ ? 0 : row;
            }
            for (int64_t k = 0; k < cycle; ++k) {
                // Upsampling moves by 0 or 1 frame, stored as C because history_ is interleaved.
                // Downsampling reads one plane per channel, so it counts samples. With S = 160 and
                // P_ = 49 the first steps are 4 and 3, matching 160 / 49 and 320 / 49 rounded up
                // to 4 and 7; a next phase of 0 needs no rounding up, hence the subtraction.
                if (up_)
                    advanceTable_[size_t(k)] = phaseTable_[size_t(k)] < S ? C : 0;
                else
                    advanceTable_[size_t(k)] = (S - phaseTable_[size_t(k)]) / P_ + 1 -
                                               (phaseTable_[size_t((k + 1) % P_)] == 0 ? 1 : 0);
            }
        }

        fftBuffer_.assign(size_t(C), std::vector<float>(size_t(M_), 0.0f));
        if (up_) {
            history_.assign(size_t((T_ + half_) * C), 0.0f);
            // Starting with this many silent frames absorbs the bank's delay, so only the FFT
            // filter's delay remains in drop_.
            historyFrames_ = (N1_ / 2) / P_ + 1;
            blockOut_.assign(size_t((half_ / F_ + 1) * C), 0.0f);
            overlap_.assign(size_t(C), std::vector<float>(size_t(half_ / F_ + 1), 0.0f));
            drop_ = int64_t(double(N2_) * 0.5 / double(F_));
        } else {
            staging_.assign(size_t((half_ / F_ + F_ + 1) * C), 0.0f);
            overlap_.assign(size_t(C), std::vector<float>(size_t(half_ + T_ + 1), 0.0f));
            blockOut_.assign(size_t(C * (half_ * fin / fout + 1)), 0.0f);
            // The downsampler has no such silent start, so the delays of both filters are dropped,
            // converted to output frames: 156.6 + 4.2 gives 160 for 48000 to 44100 with N2_ = 1023
            // and N1_ = 1353.
            drop_ = int64_t(double(N2_) * 0.5 * double(fout) / double(Fm_) +
                            double(N1_) * 0.5 * double(fout) / double(R_));
        }
    }

    void put(const float* x, size_t n) {
        queue_.insert(queue_.end(), x, x + n);
        drain(false);
    }
    // Nothing is reset here, so a later put continues from the same positions, counters and filter
    // tails.
    void flush() { drain(true); }
    std::vector<float> take() {
        std::vector<float> y;
        y.swap(out_);
        return y;
    }

  private:
    // Runs blocks until one consumes nothing. In a final drain a leftover is padded and processed
    // first, then a call with no input runs one block of pure silence, returns 0 and ends the
    // loop.
    void drain(bool final) {
        size_t consumed = 0;
        for (;;) {
            const int64_t got =
                up_ ? upBlock(queue_.data() + consumed, int64_t(queue_.size() - consumed), final)
                    : downBlock(queue_.data() + consumed, int64_t(queue_.size() - consumed), final);
            if (got == 0)
                break;
            consumed += size_t(got);
        }
        queue_.erase(queue_.begin(), queue_.begin() + std::ptrdiff_t(consumed));
    }

    void convolve(std::vector<float>& b) const {
        fft_->transform(b.data(), b.data(), FftDirection::Forward);
        // The first two slots hold two separate real bins, so they are multiplied on their own;
        // the rest are real and imaginary pairs.
        b[0] = b[0] * spectrum_[0];
        b[1] = b[1] * spectrum_[1];
        for (int64_t i = 2; i < M_; i += 2) {
            const float re =
                b[size_t(i)] * spectrum_[size_t(i)] - b[size_t(i + 1)] * spectrum_[size_t(i + 1)];
            const float im =
                b[size_t(i)] * spectrum_[size_t(i + 1)] + b[size_t(i + 1)] * spectrum_[size_t(i)];
            b[size_t(i)] = re;
            b[size_t(i + 1)] = im;
        }
        fft_->transform(b.data(), b.data(), FftDirection::Backward);
        for (float& v : b)
            v = v * 0.5f;
    }

    // Adds strictly from the first tap to the last. Float addition depends on order, so regrouping
    // would break the bitwise comparison.
    float dot(int64_t row, const float* x, int64_t stride) const {
        float acc = bank_[size_t(row * T_)] * x[0];
        for (int64_t t = 1; t < T_; ++t)
            acc += bank_[size_t(row * T_ + t)] * x[t * stride];
        return acc;
    }

    void emit(int64_t produced, bool final) {
        int64_t n = 0;
        if (drop_ < produced) {
            n = produced - drop_;
            const int64_t from = drop_;
            drop_ = 0;
            // A flush pushes out padding as well, so the total is held to the input length scaled
            // to the output rate, plus 2. 3000 frames from 44100 to 48000 allow 3265 + 2.
            if (final)
                n = std::min(n,
                             std::max<int64_t>(0, fout_ * inputFrames_ / fin_ - outputFrames_ + 2));
            out_.insert(out_.end(), blockOut_.begin() + from * C_,
                        blockOut_.begin() + (from + n) * C_);
        } else {
            drop_ -= produced;
        }
        outputFrames_ += n;
    }

    int64_t upBlock(const float* x, int64_t count, bool final) {
        // Frames required so that half_ bank outputs can each read T_ taps, less those already
        // held. The first block at 44100 to 48000 with half_ = 1024 needs 313 - 5 + 9 + 1 = 318.
        const int64_t need = (half_ * fin_) / (F_ * fout_) - historyFrames_ + T_ + 1;
        if (!final && count < C_ * need)
            return 0;
        const int64_t take = final ? count / C_ : need;
        EXPECT_LE(take, need);
        std::copy(x, x + take * C_, history_.begin() + historyFrames_ * C_);
        std::fill(history_.begin() + (historyFrames_ + take) * C_,
                  history_.begin() + (historyFrames_ + need) * C_, 0.0f);
        // Padding is left out of this count, because emit derives the flush limit from it.
        inputFrames_ += take;
        historyFrames_ += need;
        // The position rounded up to a whole history frame: with 160 ticks per frame, 0 gives 0,
        // 160 gives 1 and 161 gives 2.
        const int64_t r0 = ((position_ - 1) * fin_ + R_) / R_;
        // Saved so that the channels start from the same state; the values left by the last
        // channel carry into the next block.
        const int64_t phase0 = phase_, offset0 = decimationOffset_;
        int64_t produced = 0;
        for (int64_t c = 0; c < C_; ++c) {
            std::vector<float>& b = fftBuffer_[size_t(c)];
            phase_ = phase0;
            int64_t idx = r0 * C_ + c;
            for (int64_t k = 0; k < half_; ++k) {
                b[size_t(k)] = dot(phaseTable_[size_t(phase_)], history_.data() + idx, C_);
                idx += advanceTable_[size_t(phase_)];
                if (++phase_ == F_ * P_)
                    phase_ = 0;
            }
            std::fill(b.begin() + half_, b.end(), 0.0f);
            convolve(b);
            // The one-in-F_ grid runs on across the block edge. With half_ = 1024 and F_ = 3, the
            // first block takes 0 to 1023 and the next index is 1026, so the offset becomes 2 and
            // the tail is stored from there. The old overlap has to be read before the second loop
            // replaces it.
            int64_t i = offset0, j = 0;
            for (; i < half_; i += F_, ++j)
                blockOut_[size_t(j * C_ + c)] = overlap_[size_t(c)][size_t(j)] + b[size_t(i)];
            produced = j;
            decimationOffset_ = i - half_;
            for (j = 0; i < M_; i += F_, ++j)
                overlap_[size_t(c)][size_t(j)] = b[size_t(i)];
        }
        position_ += ((fin_ / g_) * half_) / F_;
        emit(produced, final);
        // Drops frames no longer needed but leaves position_ at 1 or more. After 50176 ticks of
        // 160 per frame, 313 frames go and 96 ticks remain.
        const int64_t d = (position_ - 1) / P_;
        history_.erase(history_.begin(), history_.begin() + d * C_);
        history_.resize(size_t((T_ + half_) * C_), 0.0f);
        historyFrames_ -= d;
        position_ -= P_ * d;
        return C_ * take;
    }

    int64_t downBlock(const float* x, int64_t count, bool final) {
        // Input frames that land in this half block, rounded up: 342 for half_ = 1024 and F_ = 3
        // with no offset.
        const int64_t need = (half_ - stuffing_ - 1) / F_ + 1;
        if (!final && count < C_ * need)
            return 0;
        const int64_t take = final ? count / C_ : need;
        EXPECT_LE(take, need);
        std::copy(x, x + take * C_, staging_.begin());
        std::fill(staging_.begin() + take * C_, staging_.begin() + need * C_, 0.0f);
        inputFrames_ += take;
        const int64_t offset0 = stuffing_, phase0 = phase_;
        const int64_t s0 = (position_ + P_ - 1) / P_;
        int64_t produced = 0;
        for (int64_t c = 0; c < C_; ++c) {
            std::vector<float>& b = fftBuffer_[size_t(c)];
            std::fill(b.begin(), b.begin() + offset0, 0.0f);
            int64_t i = offset0, j = 0;
            for (; i < half_; i += F_, ++j) {
                b[size_t(i)] = staging_[size_t(j * C_ + c)];
                for (int64_t z = 1; z < F_; ++z)
                    b[size_t(i + z)] = 0.0f;
            }
            // Must follow the stuffing loop, whose last zeros can spill past half_.
            std::fill(b.begin() + half_, b.end(), 0.0f);
            stuffing_ = i - half_;
            convolve(b);
            std::vector<float>& ov = overlap_[size_t(c)];
            // The first T_ + 1 samples are carried over from earlier blocks. The new half block is
            // added after them, onto the previous tail.
            for (int64_t k = 0; k < half_; ++k)
                ov[size_t(T_ + 1 + k)] += b[size_t(k)];
            phase_ = phase0;
            j = 0;
            // Starts go up to half_, so the furthest read is half_ + T_ - 1, inside the plane.
            for (int64_t s = s0; s < half_ + 1; ++j) {
                blockOut_[size_t(j * C_ + c)] = dot(phaseTable_[size_t(phase_)], ov.data() + s, 1);
                s += advanceTable_[size_t(phase_)];
                if (++phase_ == P_)
                    phase_ = 0;
            }
            produced = j;
        }
        position_ += (R_ / fout_) * produced;
        emit(produced, final);
        // The loop ends with the next start past half_, so the shift comes to half_ and the last
        // T_ + 1 samples move to the front. Any excess stays in position_.
        const int64_t shift = std::min((position_ - 1) / P_, half_);
        for (int64_t c = 0; c < C_; ++c) {
            std::vector<float>& ov = overlap_[size_t(c)];
            std::memmove(ov.data(), ov.data() + shift,
                         size_t(T_ - shift + half_ + 1) * sizeof(float));
            // Has to come after the move, which still reads the slots this tail overwrites.
            std::copy(fftBuffer_[size_t(c)].begin() + half_, fftBuffer_[size_t(c)].end(),
                      ov.begin() + T_ + 1);
        }
        position_ -= P_ * shift;
        return C_ * take;
    }

    int64_t fin_, fout_, C_;
    bool up_;
    int64_t g_ = 0, F_ = 0, R_ = 0, Fm_ = 0, N1_ = 0, T_ = 0, P_ = 0, N2_ = 0, M_ = 0, half_ = 0;
    std::vector<float> bank_, spectrum_;
    std::vector<int64_t> phaseTable_, advanceTable_;
    std::unique_ptr<FftEngine> fft_;
    std::vector<std::vector<float>> fftBuffer_, overlap_;
    std::vector<float> history_, staging_, blockOut_, queue_, out_;
    // position_ is in ticks of R_ relative to the start of the held samples, and phase_ indexes
    // both tables. These values persist between blocks, so output does not depend on how put
    // splits the input.
    int64_t historyFrames_ = 0, position_ = 0, phase_ = 0, decimationOffset_ = 0, stuffing_ = 0;
    int64_t inputFrames_ = 0, outputFrames_ = 0, drop_ = 0;
};

} // namespace

TEST(RationalModel, ResamplerMatchesThePlainModelBitForBit) {
    struct Case {
        int32_t fin, fout, channels, attenuation, transition, base;
    };
    const Case cases[] = {
        {44100, 48000, 2, 140, 2000, 1023}, // F = 3, 9-tap rows
        {48000, 44100, 2, 140, 2000, 1023}, // F = 3 down
        {22050, 44100, 1, 140, 2000, 255},  // F = 1 up
        {44100, 22050, 1, 140, 2000, 255},  // F = 1 down: one tap stepping 2
        {32000, 44100, 2, 100, 3000, 511},  // F = 2 up
        {44100, 32000, 1, 100, 3000, 511},  // F = 2 down
        {8000, 48000, 1, 90, 1500, 127},    // F = 1, x6
        {48000, 8000, 2, 90, 1500, 127},
        {44100, 48000, 1, 60, 4000, 63}, // short rows (generic dot path)
        {48000, 44100, 1, 20, 20000, 3}, // A <= 21 and the 32-point transform floor
        {3, 4, 1, 120, 1, 7},            // tiny rates
        {5, 3, 2, 120, 1, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fin << " -> " << c.fout << " A " << c.attenuation
                                        << " B " << c.transition << " base " << c.base);
        const size_t frames = 3000;
        const auto x = testsupport::noise(frames * size_t(c.channels), 0.5, 9);
        // A chunk of one frame leaves most calls without a full block, while a large chunk can
        // complete several at once.
        for (size_t chunk : {size_t(1), size_t(97), size_t(2048)}) {
            SCOPED_TRACE(chunk);
            auto r = makeRationalResampler(c.fin, c.fout, c.channels, c.attenuation, c.transition,
                                           c.base);
            ASSERT_NE(r, nullptr);
            ModelResampler m(c.fin, c.fout, c.channels, c.attenuation, c.transition, c.base);
            const size_t step = chunk * size_t(c.channels);
            std::vector<float> expected;
            // Two streams: the second continues after the silence the first flush fed.
            for (int stream = 0; stream < 2; ++stream) {
                for (size_t i = 0; i < x.size(); i += step) {
                    const size_t n = std::min(step, x.size() - i);
                    m.put(x.data() + i, n);
                }
                m.flush();
                const auto y = m.take();
                expected.insert(expected.end(), y.begin(), y.end());
            }
            std::vector<float> got = resampletest::runResampler(*r, x, step);
            // The same object is used again without a reset, to match the model's second stream.
            const auto second = resampletest::runResampler(*r, x, step);
            got.insert(got.end(), second.begin(), second.end());
            // Two empty results would compare equal, so the model must have produced something.
            ASSERT_GT(expected.size(), 0u);
            EXPECT_TRUE(testsupport::bitEqual(expected, got));
        }
    }
}
