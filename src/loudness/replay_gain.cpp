/*
 * Turns samples into a title gain: write scales them into the input stage, analyse filters them in
 * runs that stop at 50 ms window borders and counts each window's level in the histogram, and
 * value reads the gain off the histogram and starts afresh. The stage buffers keep the last kOrder
 * frames in front of the new ones, and the window sum and count survive between calls, so a signal
 * cut into several writes gives the same result as one. Nothing here locks that state, so calls on
 * one meter must not overlap.
 */
#include "loudness/replay_gain.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <emmintrin.h>

#include "loudness/replay_gain_filters.h"

namespace velotone {

namespace {

// The position of a rate here is the row index into the four coefficient tables below, so a new or
// moved rate needs the same change in each of them and in kRateCount.
constexpr int32_t kRates[ReplayGain::kRateCount] = {48000, 44100, 32000, 24000, 22050,
                                                    16000, 12000, 11025, 8000};

// Equal-loudness filters of the reference analysis, one row per rate of kRates: the 10th-order
// Yule-Walker filter and the 2nd-order 150 Hz Butterworth high-pass (a[0] = 1 first).
// clang-format off
constexpr float kYuleB[ReplayGain::kRateCount][11] = {
    {0.03857599435200f, -0.02160367184185f, -0.00123395316851f, -0.00009291677959f, -0.01655260341619f, 0.02161526843274f, -0.02074045215285f, 0.00594298065125f, 0.00306428023191f, 0.00012025322027f, 0.00288463683916f}, // 48000 Hz
    {0.05418656406430f, -0.02911007808948f, -0.00848709379851f, -0.00851165645469f, -0.00834990904936f, 0.02245293253339f, -0.02596338512915f, 0.01624864962975f, -0.00240879051584f, 0.00674613682247f, -0.00187763777362f}, // 44100 Hz
    {0.15457299681924f, -0.09331049056315f, -0.06247880153653f, 0.02163541888798f, -0.05588393329856f, 0.04781476674921f, 0.00222312597743f, 0.03174092540049f, -0.01390589421898f, 0.00651420667831f, -0.00881362733839f}, // 32000 Hz
    {0.30296907319327f, -0.22613988682123f, -0.08587323730772f, 0.03282930172664f, -0.00915702933434f, -0.02364141202522f, -0.00584456039913f, 0.06276101321749f, -0.00000828086748f, 0.00205861885564f, -0.02950134983287f}, // 24000 Hz
    {0.33642304856132f, -0.25572241425570f, -0.11828570177555f, 0.11921148675203f, -0.07834489609479f, -0.00469977914380f, -0.00589500224440f, 0.05724228140351f, 0.00832043980773f, -0.01635381384540f, -0.01760176568150f}, // 22050 Hz
    {0.44915256608450f, -0.14351757464547f, -0.22784394429749f, -0.01419140100551f, 0.04078262797139f, -0.12398163381748f, 0.04097565135648f, 0.10478503600251f, -0.01863887810927f, -0.03193428438915f, 0.00541907748707f}, // 16000 Hz
    {0.56619470757641f, -0.75464456939302f, 0.16242137742230f, 0.16744243493672f, -0.18901604199609f, 0.30931782841830f, -0.27562961986224f, 0.00647310677246f, 0.08647503780351f, -0.03788984554840f, -0.00588215443421f}, // 12000 Hz
    {0.58100494960553f, -0.53174909058578f, -0.14289799034253f, 0.17520704835522f, 0.02377945217615f, 0.15558449135573f, -0.25344790059353f, 0.01628462406333f, 0.06920467763959f, -0.03721611395801f, -0.00749618797172f}, // 11025 Hz
    {0.53648789255105f, -0.42163034350696f, -0.00275953611929f, 0.04267842219415f, -0.10214864179676f, 0.14590772289388f, -0.02459864859345f, -0.11202315195388f, -0.04060034127000f, 0.04788665548180f, -0.02217936801134f}, // 8000 Hz
};
// Feedback coefficients, stored with the sign of the denominator: yuleAt subtracts them. Column 0
// is the implied 1 and takes no part in the sums.
constexpr float kYuleA[ReplayGain::kRateCount][11] = {
    {1.00000000000000f, -3.84664617118067f, 7.81501653005538f, -11.34170355132042f, 13.05504219327545f, -12.28759895145294f, 9.48293806319790f, -5.87257861775999f, 2.75465861874613f, -0.86984376593551f, 0.13919314567432f}, // 48000 Hz
    {1.00000000000000f, -3.47845948550071f, 6.36317777566148f, -8.54751527471874f, 9.47693607801280f, -8.81498681370155f, 6.85401540936998f, -4.39470996079559f, 2.19611684890774f, -0.75104302451432f, 0.13149317958808f}, // 44100 Hz
    {1.00000000000000f, -2.37898834973084f, 2.84868151156327f, -2.64577170229825f, 2.23697657451713f, -1.67148153367602f, 1.00595954808547f, -0.45953458054983f, 0.16378164858596f, -0.05032077717131f, 0.02347897407020f}, // 32000 Hz
    {1.00000000000000f, -1.61273165137247f, 1.07977492259970f, -0.25656257754070f, -0.16276719120440f, -0.22638893773906f, 0.39120800788284f, -0.22138138954925f, 0.04500235387352f, 0.02005851806501f, 0.00302439095741f}, // 24000 Hz
    {1.00000000000000f, -1.49858979367799f, 0.87350271418188f, 0.12205022308084f, -0.80774944671438f, 0.47854794562326f, -0.12453458140019f, -0.04067510197014f, 0.08333755284107f, -0.04237348025746f, 0.02977207319925f}, // 22050 Hz
    {1.00000000000000f, -0.62820619233671f, 0.29661783706366f, -0.37256372942400f, 0.00213767857124f, -0.42029820170918f, 0.22199650564824f, 0.00613424350682f, 0.06747620744683f, 0.05784820375801f, 0.03222754072173f}, // 16000 Hz
    {1.00000000000000f, -1.04800335126349f, 0.29156311971249f, -0.26806001042947f, 0.00819999645858f, 0.45054734505008f, -0.33032403314006f, 0.06739368333110f, -0.04784254229033f, 0.01639907836189f, 0.01807364323573f}, // 12000 Hz
    {1.00000000000000f, -0.51035327095184f, -0.31863563325245f, -0.20256413484477f, 0.14728154134330f, 0.38952639978999f, -0.23313271880868f, -0.05246019024463f, -0.02505961724053f, 0.02442357316099f, 0.01818801111503f}, // 11025 Hz
    {1.00000000000000f, -0.25049871956020f, -0.43193942311114f, -0.03424681017675f, -0.04678328784242f, 0.26408300200955f, 0.15113130533216f, -0.17556493366449f, -0.18823009262115f, 0.05477720428674f, 0.04704409688120f}, // 8000 Hz
};
// In each row b1 is minus twice b0 and b2 equals b0, so up to rounding the three sum to zero and a
// constant offset in the signal dies out.
constexpr float kButterB[ReplayGain::kRateCount][3] = {
    {0.98621192462708f, -1.97242384925416f, 0.98621192462708f}, // 48000 Hz
    {0.98500175787242f, -1.97000351574484f, 0.98500175787242f}, // 44100 Hz
    {0.97938932735214f, -1.95877865470428f, 0.97938932735214f}, // 32000 Hz
    {0.97531843204928f, -1.95063686409857f, 0.97531843204928f}, // 24000 Hz
    {0.97316523498161f, -1.94633046996323f, 0.97316523498161f}, // 22050 Hz
    {0.96454515552826f, -1.92909031105652f, 0.96454515552826f}, // 16000 Hz
    {0.96009142950541f, -1.92018285901082f, 0.96009142950541f}, // 12000 Hz
    {0.95856916599601f, -1.91713833199203f, 0.95856916599601f}, // 11025 Hz
    {0.94597685600279f, -1.89195371200558f, 0.94597685600279f}, // 8000 Hz
};
constexpr float kButterA[ReplayGain::kRateCount][3] = {
    {1.00000000000000f, -1.97223372919527f, 0.97261396931306f}, // 48000 Hz
    {1.00000000000000f, -1.96977855582618f, 0.97022847566350f}, // 44100 Hz
    {1.00000000000000f, -1.95835380975398f, 0.95920349965459f}, // 32000 Hz
    {1.00000000000000f, -1.95002759149878f, 0.95124613669835f}, // 24000 Hz
    {1.00000000000000f, -1.94561023566527f, 0.94705070426118f}, // 22050 Hz
    {1.00000000000000f, -1.92783286977036f, 0.93034775234268f}, // 16000 Hz
    {1.00000000000000f, -1.91858953033784f, 0.92177618768381f}, // 12000 Hz
    {1.00000000000000f, -1.91542108074780f, 0.91885558323625f}, // 11025 Hz
    {1.00000000000000f, -1.88903307939452f, 0.89487434461664f}, // 8000 Hz
};
// clang-format on

// The library's samples have full scale 1.0; the analysis is calibrated for the 16-bit scale.
constexpr float kInputScale = 32768.0f;
constexpr double kWindowSeconds = 0.05;
// In double this is slightly more than 0.05, and titleGain rounds up: 20 windows give just over 1,
// hence 2. The literal 0.05 would give 1 there and change results.
constexpr double kTopFraction = 1.0 - 0.95;
constexpr float kReferenceDb = 64.82f;

// Direct form: y[n] = b0 x[n] - a1 y[n-1] + b1 x[n-1] - ... , left to right in single precision.
// x and y point at the run, with kOrder samples of history before them.
inline float yuleAt(const float* x, const float* y, ptrdiff_t i, const float* b,
                    const float* a) noexcept {
    // Float addition is not associative, so regrouping these terms changes the low bits and breaks
    // the match with filterPairSse2, which adds in this same order.
    return x[i] * b[0] - y[i - 1] * a[1] + x[i - 1] * b[1] - y[i - 2] * a[2] + x[i - 2] * b[2] -
           y[i - 3] * a[3] + x[i - 3] * b[3] - y[i - 4] * a[4] + x[i - 4] * b[4] - y[i - 5] * a[5] +
           x[i - 5] * b[5] - y[i - 6] * a[6] + x[i - 6] * b[6] - y[i - 7] * a[7] + x[i - 7] * b[7] -
           y[i - 8] * a[8] + x[i - 8] * b[8] - y[i - 9] * a[9] + x[i - 9] * b[9] -
           y[i - 10] * a[10] + x[i - 10] * b[10];
}

// Reads only two samples back, although the buffers hold kOrder of them. Here x is the Yule-Walker
// output and y the high-pass output.
inline float butterAt(const float* x, const float* y, ptrdiff_t i, const float* b,
                      const float* a) noexcept {
    return x[i] * b[0] - y[i - 1] * a[1] + x[i - 1] * b[1] - y[i - 2] * a[2] + x[i - 2] * b[2];
}

// Both filters and the sum of squares for one channel.
void filterRun(const float* in, float* __restrict step, float* __restrict out, uint32_t n,
               const replaygain::FilterCoefficients& k, double& sum) noexcept {
    // Continues from the caller's running sum, so a window filled by several runs adds its squares
    // in the same order as one filled at once.
    double s = sum;
    for (ptrdiff_t i = 0; i < ptrdiff_t(n); ++i) {
        // The Yule-Walker result has to be stored first: butterAt reads step[i] as its newest
        // input.
        step[i] = yuleAt(in, step, i, k.yuleB, k.yuleA);
        out[i] = butterAt(step, out, i, k.butterB, k.butterA);
        // The square is rounded to single precision before it is widened. Widening first would
        // give sums that differ from filterPairSse2.
        s += double(out[i] * out[i]);
    }
    sum = s;
}

} // namespace

namespace replaygain {

// The pointers refer to the static tables and stay valid for good. The index is not checked, so a
// caller must rule out the -1 of rateIndexOf first; analyse is reached only once analyses() has
// done so.
FilterCoefficients filterCoefficients(int rateIndex) noexcept {
    return {kYuleB[rateIndex], kYuleA[rateIndex], kButterB[rateIndex], kButterA[rateIndex]};
}

// Two independent recursions in one loop overlap their dependency chains; each channel's
// arithmetic is exactly that of filterRun.
void filterPairPlain(const float* inL, float* stepL, float* outL, const float* inR, float* stepR,
                     float* outR, uint32_t n, const FilterCoefficients& k, double& sumL,
                     double& sumR) noexcept {
    double sl = sumL, sr = sumR;
    for (ptrdiff_t i = 0; i < ptrdiff_t(n); ++i) {
        stepL[i] = yuleAt(inL, stepL, i, k.yuleB, k.yuleA);
        stepR[i] = yuleAt(inR, stepR, i, k.yuleB, k.yuleA);
        outL[i] = butterAt(stepL, outL, i, k.butterB, k.butterA);
        outR[i] = butterAt(stepR, outR, i, k.butterB, k.butterA);
        sl += double(outL[i] * outL[i]);
        sr += double(outR[i] * outR[i]);
    }
    sumL = sl;
    sumR = sr;
}

namespace {

// Pair j of an interleaved run (j may be negative: history).
inline __m128 loadPair(const float* p, ptrdiff_t j) noexcept {
    // Reads exactly two floats, needs no 16-byte alignment, and leaves the upper two lanes zero. L
    // is in lane 0 and R in lane 1.
    return _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p + 2 * j));
}
inline void storePair(float* p, ptrdiff_t j, __m128 v) noexcept {
    // Writes the low two lanes only, so the pair after it is left alone.
    _mm_storel_pi(reinterpret_cast<__m64*>(p + 2 * j), v);
}

} // namespace

// The newest result of each filter stays in a register for the next sample: the recursion waits
// on the arithmetic only, not on a store and reload.
void filterPairSse2(const float* in, float* step, float* out, uint32_t n,
                    const FilterCoefficients& k, double& sumL, double& sumR) noexcept {
    __m128 yb[11], ya[11], bb[3], ba[3];
    for (int j = 0; j < 11; ++j) {
        // Each coefficient is copied to all lanes, so L and R pass through the same filter.
        yb[j] = _mm_set1_ps(k.yuleB[j]);
        ya[j] = _mm_set1_ps(k.yuleA[j]);
    }
    for (int j = 0; j < 3; ++j) {
        bb[j] = _mm_set1_ps(k.butterB[j]);
        ba[j] = _mm_set1_ps(k.butterA[j]);
    }
    // Pair -1 is the newest history. These two registers stand for y[n-1] of each filter, so the
    // loop never loads that pair from step or out.
    __m128 s1 = loadPair(step, -1), o1 = loadPair(out, -1);
    // _mm_set_pd takes the high lane first, which puts L in the low lane, matching the order of
    // the pairs.
    __m128d sum = _mm_set_pd(sumR, sumL);
    for (ptrdiff_t i = 0; i < ptrdiff_t(n); ++i) {
        const float* x = in + 2 * i;
        const float* y = step + 2 * i;
        // yuleAt's terms, left to right.
        __m128 v = _mm_sub_ps(_mm_mul_ps(loadPair(x, 0), yb[0]), _mm_mul_ps(s1, ya[1]));
        v = _mm_add_ps(v, _mm_mul_ps(loadPair(x, -1), yb[1]));
        // Starts at 2 because the terms of pair -1 were added above, with s1 as the feedback. Each
        // round subtracts feedback before adding feedforward, as yuleAt does.
        for (int j = 2; j <= 10; ++j) {
            v = _mm_sub_ps(v, _mm_mul_ps(loadPair(y, -j), ya[j]));
            v = _mm_add_ps(v, _mm_mul_ps(loadPair(x, -j), yb[j]));
        }
        storePair(step, i, v);
        // butterAt's terms, left to right.
        const float* z = out + 2 * i;
        __m128 w = _mm_sub_ps(_mm_mul_ps(v, bb[0]), _mm_mul_ps(o1, ba[1]));
        // s1 still holds the previous Yule-Walker result here, the x[n-1] of the high-pass. It may
        // therefore be replaced only after w is complete.
        w = _mm_add_ps(w, _mm_mul_ps(s1, bb[1]));
        w = _mm_sub_ps(w, _mm_mul_ps(loadPair(z, -2), ba[2]));
        w = _mm_add_ps(w, _mm_mul_ps(loadPair(y, -2), bb[2]));
        storePair(out, i, w);
        sum =
            _mm_add_pd(sum, _mm_cvtps_pd(_mm_mul_ps(w, w))); // squared in single, summed in double
        s1 = v;
        o1 = w;
    }
    _mm_storel_pd(&sumL, sum);
    _mm_storeh_pd(&sumR, sum);
}

} // namespace replaygain

// NaN (from non-finite input) lands in bin 0 instead of reaching an undefined float-to-int
// conversion; infinity lands in the top bin.
int ReplayGain::windowBin(double meanSquare) noexcept {
    // Ten times the decibel value times 100 gives 0.01 dB steps: a mean square of 1e6 (RMS 1000 on
    // the 16-bit scale) is 60 dB, bin 6000. The tiny addend keeps silence finite at -37000, which
    // ends in bin 0.
    const double level = 100.0 * 10.0 * std::log10(meanSquare + 1.e-37);
    // The negated form matters: every comparison with NaN is false, so level <= 0.0 would let NaN
    // through to the cast.
    if (!(level > 0.0))
        return 0;
    if (level >= double(kBins - 1))
        return kBins - 1;
    return static_cast<int>(level);
}

// Walks down from the loudest bin until the top share of windows is used up. With 30 windows upper
// is 2; if bin 7000 holds one and bin 6800 three, upper goes 2, 1, -2 and the walk stops at 6800,
// giving 64.82 - 68.00 = -3.18 dB.
float ReplayGain::titleGain(const uint32_t* histogram) noexcept {
    uint64_t elements = 0;
    for (int i = 0; i < kBins; ++i)
        elements += histogram[i];
    if (elements == 0)
        return kNoResult;
    // For one or more windows this lies between 1 and elements, so the loop below always breaks on
    // a valid bin and i never ends at -1.
    int64_t upper = static_cast<int64_t>(std::ceil(double(elements) * kTopFraction));
    int i = kBins;
    while (i-- > 0) {
        upper -= histogram[i];
        if (upper <= 0)
            break;
    }
    return kReferenceDb - static_cast<float>(i) * 0.01f;
}

int ReplayGain::rateIndexOf(int32_t sampleRate) noexcept {
    for (int i = 0; i < kRateCount; ++i)
        if (kRates[i] == sampleRate)
            return i;
    return -1;
}

// On the early return rateIndex_ stays -1 and no buffer is allocated; analyses() is then false,
// and write and value return before touching the buffers.
ReplayGain::ReplayGain(int32_t channels, int32_t sampleRate) {
    const int index = rateIndexOf(sampleRate);
    if ((channels != 1 && channels != 2) || index < 0)
        return; // does not analyse
    // Rounded up to whole frames: 11025 Hz gives 551.25, so 552.
    windowLength_ = static_cast<int32_t>(std::ceil(double(sampleRate) * kWindowSeconds));
    const size_t ch = size_t(channels);
    stages_.input = AlignedBuffer<float, 64>(ch * (kHead + kMaxFrames));
    // One window plus history is enough for step and output, since analyse never runs past a
    // window border and moves the history back to the front after each run.
    stages_.step = AlignedBuffer<float, 64>(ch * size_t(kOrder + windowLength_));
    stages_.output = AlignedBuffer<float, 64>(ch * size_t(kOrder + windowLength_));
    histogram_ = AlignedBuffer<uint32_t, 64>(kBins);
    channels_ = channels;
    rateIndex_ = index;
}

bool ReplayGain::write(const float* samples, uint32_t count) noexcept {
    if (!analyses())
        return false;
    // An incomplete last frame is dropped: 7 stereo samples are 3 frames, and the seventh is
    // ignored rather than kept for the next call.
    const uint32_t frames = count / uint32_t(channels_);
    // Pieces of at most one channel buffer: the same result as separate calls.
    for (uint32_t done = 0; done < frames;) {
        // 300000 frames go through as 131072, 131072 and 37856.
        const uint32_t piece = frames - done < kMaxFrames ? frames - done : kMaxFrames;
        // Interleaved as given: stereo is filtered as L,R pairs.
        const float* src = samples + size_t(done) * size_t(channels_);
        // Skips the head, whose last kOrder frames hold the end of the previous piece. Each piece
        // must be analysed before the next overwrites it.
        float* dst = stages_.input.data() + kHead * channels_;
        for (size_t j = 0; j < size_t(piece) * size_t(channels_); ++j)
            dst[j] = src[j] * kInputScale;
        if (!analyse(piece))
            return false;
        done += piece;
    }
    return true;
}

bool ReplayGain::analyse(uint32_t frames) noexcept {
    if (channels_ != 1 && channels_ != 2)
        return false;
    if (frames == 0)
        return true;
    const replaygain::FilterCoefficients k = replaygain::filterCoefficients(rateIndex_);
    const size_t ch = size_t(channels_);
    float* in = stages_.input.data();
    float* step = stages_.step.data();
    float* out = stages_.output.data();
    for (uint32_t pos = 0; pos < frames;) {
        // Keeps the unsigned subtraction below from wrapping to a huge room, which would run past
        // the step and output buffers.
        if (windowCount_ > windowLength_)
            return false;
        const uint32_t room = uint32_t(windowLength_ - windowCount_);
        // Cuts at the window border: at 48000 Hz a window is 2400 frames, so with 2000 already
        // counted, 1000 new frames become runs of 400 and 600.
        const uint32_t run = frames - pos < room ? frames - pos : room;
        if (channels_ == 2)
            replaygain::filterPairSse2(in + 2 * (kHead + pos), step + 2 * kOrder, out + 2 * kOrder,
                                       run, k, windowSum_[0], windowSum_[1]);
        else
            filterRun(in + kHead + pos, step + kOrder, out + kOrder, run, k, windowSum_[0]);
        // The last kOrder samples of history + run become the history of the next run.
        std::memmove(step, step + ch * run, ch * kOrder * sizeof(float));
        // A run shorter than kOrder makes source and target overlap, which memmove allows and
        // memcpy does not.
        std::memmove(out, out + ch * run, ch * kOrder * sizeof(float));
        windowCount_ += int32_t(run);
        pos += run;
        if (windowCount_ == windowLength_) {
            // Mono counts its one channel twice, so the division by 2 below returns its own mean
            // square and both layouts share one formula.
            const double right = channels_ == 2 ? windowSum_[1] : windowSum_[0];
            const double meanSquare = (windowSum_[0] + right) / windowCount_ / 2;
            histogram_[size_t(windowBin(meanSquare))] += 1;
            // Only the sums restart. The filter history carries on, as the signal is continuous
            // across windows.
            windowSum_[0] = windowSum_[1] = 0.0;
            windowCount_ = 0;
        }
    }
    // Keeps the last kOrder input frames for the next call. With 4 new frames, frames 10 to 19
    // move to 6 to 15, so six older ones remain in the history.
    std::memmove(in + ch * (kHead - kOrder), in + ch * (kHead - kOrder + frames),
                 ch * kOrder * sizeof(float));
    return true;
}

// Windows still being filled are not counted; clear() discards them with the rest of the title.
// The gain must be taken before that call empties the histogram.
float ReplayGain::value() noexcept {
    if (!analyses())
        return kNoResult;
    const float result = titleGain(histogram_.data());
    clear();
    return result;
}

void ReplayGain::clear() noexcept {
    // Channels, rate and window length stay, so the meter can take the next title at once. Filter
    // history goes too, or the old title would ring into the new one.
    histogram_.zero();
    if (!stages_.input.empty()) // history only
        std::memset(stages_.input.data(), 0, size_t(channels_) * kHead * sizeof(float));
    stages_.step.zero();
    stages_.output.zero();
    windowSum_[0] = windowSum_[1] = 0.0;
    windowCount_ = 0;
}

} // namespace velotone
