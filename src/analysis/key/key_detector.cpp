/*
 * Turns a stream of interleaved samples into a key code. write mixes the channels to mono,
 * filterAndDecimate low-passes and thins them, and analyseBuffered turns each complete window of
 * decimated samples into 72 band values. value pads the tail, averages those rows and hands the
 * mean to KeyScorer. Samples short of a decimation step wait in remainder_ and those short of a
 * frame in decimated_, so the filter ring and the frame grid carry on across writes of differing
 * length. Memory is reserved before the buffers change, because the later steps are noexcept.
 */
#include "analysis/key/key_detector.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "analysis/key/key_scorer.h"

namespace velotone {

namespace {

std::array<double, kKeyBands> makeBandFrequencies() noexcept {
    std::array<double, kKeyBands> f{};
    for (int b = 0; b < kKeyBands; ++b)
        f[size_t(b)] = 440.0 * std::pow(2.0, double(b - 45) / 12.0);
    return f;
}

constexpr uint32_t kFilterFftSize = 2048;

} // namespace

const std::array<double, kKeyBands>& bandFrequencies() noexcept {
    static const std::array<double, kKeyBands> table = makeBandFrequencies();
    return table;
}

double windowValue(int kind, uint32_t length, uint32_t n) noexcept {
    // length must be at least 2, since span is the divisor. Using length - 1 puts the last point a
    // full period after the first, which makes the window symmetric.
    const double span = double(length - 1);
    switch (kind) {
    case 0:
        return 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * double(n) / span) +
               0.08 * std::cos(4.0 * std::numbers::pi * double(n) / span);
    case 2:
        return 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * double(n) / span));
    default:
        return 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * double(n) / span);
    }
}

uint32_t keyDecimationFactor(int32_t sampleRate) noexcept {
    if (sampleRate <= 0)
        return 0;
    // 48000 gives 24000 * 0.000460175 = 11.04, so 11, and a decimated rate of 4363 Hz. Rounding
    // down keeps half the decimated rate at about 2173 Hz or more, above the 1999 Hz cutoff.
    return uint32_t(std::floor(double(sampleRate / 2) * 0.00046017495771711659));
}

DecimationFilter::DecimationFilter(int32_t sampleRate, const CpuFeatures& cpu) {
    const double rel = KeyDetector::kCutoffHz / double(sampleRate);
    const uint32_t half = kFilterFftSize / 2;
    // The inverse reads bins 0 .. n/2; the mirrored half of the spectrum is implied.
    std::vector<double> re(half + 1), im(half + 1, 0.0), ir(kFilterFftSize);
    for (uint32_t i = 0; i < half; ++i)
        re[i] = double(i) / double(kFilterFftSize) <= rel ? 0.5 / rel : 0.0;
    re[half] = re[half - 1];
    std::unique_ptr<RealFft> fft = createRealFft(cpu);
    fft->prepare(kFilterFftSize);
    fft->inverse(ir.data(), re.data(), im.data());
    for (uint32_t k = 0; k < kTaps; ++k) {
        // With a zero imaginary part the impulse response is symmetric about index 0, so taps 0 ..
        // 40 read indices 2028 .. 2047 and then 0 .. 20, which puts the peak at tap 20.
        const uint32_t j = (k + kFilterFftSize - kDelay) % kFilterFftSize;
        const double c = windowValue(1, kTaps, k) * ir[j] / double(kFilterFftSize);
        coefficients[k] = float(c);
        // filterAndDecimate divides by this sum, so constant scale factors in the design cancel
        // and a steady input keeps its level.
        gain += c;
    }
}

BandKernels::BandKernels(uint32_t rate) : fs(rate) {
    for (int b = 0; b < kKeyBands; ++b) {
        const double f = bandFrequencies()[size_t(b)];
        // The band's centre in fractional FFT bins. For A4 at 4410 Hz c is 408.67, w 17.01 and s
        // 400.17, so the kernel covers bins 401 .. 417.
        const double c = f * 4096.0 * (1.0 / double(fs));
        const double w = c * 0.041624166051506713;
        const double s = c - w / 2.0;
        const double first = std::ceil(s);
        const double last = std::floor(s + w);
        start[size_t(b)] = int32_t(first);
        std::vector<double>& kern = kernel[size_t(b)];
        double sum = 0.0;
        for (double k = first; k <= last; k += 1.0) {
            const double v = 1.0 - std::cos((k - s) * (2.0 * std::numbers::pi) / w);
            kern.push_back(v);
            sum += v;
        }
        // The weights of a band add up to its frequency, not to 1, so higher bands count for more
        // at equal magnitudes.
        for (double& v : kern)
            v = v / sum * f;
    }
}

KeyDetector::KeyDetector(int32_t channels, int32_t sampleRate)
    : KeyDetector(channels, sampleRate, queryCpuFeatures()) {}

namespace {
int32_t checkedRate(int32_t channels, int32_t sampleRate) {
    if (channels < 1)
        throw std::invalid_argument("KeyDetector: no channels");
    if (sampleRate < KeyDetector::kMinSampleRate)
        throw std::invalid_argument("KeyDetector: rate below the decimation limit");
    return sampleRate;
}
} // namespace

// factor_ is declared first, so checkedRate throws before the other members are built and kernels_
// never divides by a zero factor.
KeyDetector::KeyDetector(int32_t channels, int32_t sampleRate, const CpuFeatures& cpu)
    : factor_(keyDecimationFactor(checkedRate(channels, sampleRate))),
      kernels_(uint32_t(sampleRate) / factor_), fft_(createRealFft(cpu)), in_(kKeyFrameSize),
      re_(kKeyFrameSize), im_(kKeyFrameSize), filter_(sampleRate, cpu), channels_(channels) {
    fft_->prepare(kKeyFrameSize);
    for (uint32_t i = 0; i < kKeyFrameSize; ++i)
        window_[i] = windowValue(0, kKeyFrameSize, i);
    // remainder_ holds at most factor_ - 1 samples, so its assign in write needs no allocation.
    remainder_.reserve(factor_);
    input_.resize(std::size_t(factor_) + 2048);
    decimated_.reserve(kKeyFrameSize + 2048);
    chroma_.reserve(64 * kKeyBands);
}

void KeyDetector::reserveFor(std::size_t samples) {
    const std::size_t total = decimated_.size() + samples;
    const std::size_t frames = total >= kKeyFrameSize ? (total - kKeyFrameSize) / kKeyHop + 1 : 0;
    if (decimated_.capacity() < total)
        decimated_.reserve(total + kKeyFrameSize);
    const std::size_t values = chroma_.size() + frames * kKeyBands;
    // reserve may grant just what is asked for, so doubling keeps many short writes from copying
    // the whole chroma history each time.
    if (chroma_.capacity() < values)
        chroma_.reserve(std::max(values, 2 * chroma_.capacity()));
}

std::size_t KeyDetector::filterAndDecimate(std::size_t n) noexcept {
    float* x = input_.data();
    const double gain = filter_.gain;
    const float* coef = filter_.coefficients.data();
    float* hist = filter_.history.data();
    uint32_t pos = filter_.position;
    std::size_t out = 0;
    uint32_t phase = 0; // j mod factor: every block before the last holds whole steps
    for (std::size_t j = 0; j < n; ++j) {
        hist[pos] = float(double(x[j]) / gain);
        pos = pos == DecimationFilter::kOrder ? 0 : pos + 1;
        if (phase == 0) {
            // Oldest sample first: coefficients[k] meets history[(pos + k) mod 41].
            double acc = 0.0;
            // pos now marks the oldest sample. With pos = 3, 38 taps read history[3 .. 40] and the
            // last 3 read history[0 .. 2]. Each product is formed in float before it joins the
            // double sum, so moving the cast changes the results.
            const uint32_t split = DecimationFilter::kTaps - pos;
            for (uint32_t k = 0; k < split; ++k)
                acc += double(coef[k] * hist[pos + k]);
            for (uint32_t k = split; k < DecimationFilter::kTaps; ++k)
                acc += double(coef[k] * hist[k - split]);
            x[out++] = float(acc); // out <= j: the sample there has been read
        }
        phase = phase + 1 == factor_ ? 0 : phase + 1;
    }
    filter_.position = pos;
    return out;
}

void KeyDetector::write(const float* samples, int32_t count) {
    if (samples == nullptr || count <= 0)
        return;
    const std::size_t ch = std::size_t(channels_);
    const std::size_t frames = std::size_t(count) / ch; // a trailing partial frame is dropped
    const std::size_t carried = remainder_.size();
    const std::size_t n = carried + frames;
    // With factor 10, 3 carried samples and 1024 new frames make 1027: 1020 are filtered into 102
    // outputs and 7 wait for the next write.
    const std::size_t rest = n % factor_;
    const std::size_t whole = n - rest;

    // Grow first: a failed allocation leaves the detector as it was.
    if (input_.size() < n)
        input_.resize(n + factor_);
    reserveFor(whole / factor_);

    float* x = input_.data();
    for (std::size_t i = 0; i < carried; ++i)
        x[i] = remainder_[i];
    if (ch == 1) {
        for (std::size_t f = 0; f < frames; ++f)
            x[carried + f] = samples[f];
    } else {
        const float div = float(ch);
        for (std::size_t f = 0; f < frames; ++f) {
            const float* frame = samples + f * ch;
            float sum = frame[0];
            for (std::size_t c = 1; c < ch; ++c)
                sum += frame[c];
            x[carried + f] = sum / div;
        }
    }
    remainder_.assign(x + whole, x + n);
    const std::size_t out = filterAndDecimate(whole);
    decimated_.insert(decimated_.end(), x, x + out);
    analyseBuffered();
}

// reserveFor must have covered these samples first: if push_back had to grow chroma_ here, a
// failed allocation would end the program, as the method is noexcept.
void KeyDetector::analyseBuffered() noexcept {
    const std::size_t total = decimated_.size();
    if (total < kKeyFrameSize)
        return;
    const std::size_t frames = (total - kKeyFrameSize) / kKeyHop + 1;
    double* in = in_.data();
    const double* re = re_.data();
    const double* im = im_.data();
    for (std::size_t m = 0; m < frames; ++m) {
        const float* x = decimated_.data() + kKeyHop * m;
        for (uint32_t i = 0; i < kKeyFrameSize; ++i)
            in[i] = double(x[i]) * window_[i];
        fft_->forwardDouble(in, re_.data(), im_.data());
        for (int b = 0; b < kKeyBands; ++b) {
            const std::vector<double>& kern = kernels_.kernel[size_t(b)];
            const std::size_t s = std::size_t(kernels_.start[size_t(b)]);
            double v = 0.0;
            for (std::size_t j = 0; j < kern.size(); ++j)
                v += std::sqrt(re[s + j] * re[s + j] + im[s + j] * im[s + j]) * kern[j];
            chroma_.push_back(v); // room reserved by reserveFor
        }
    }
    // Drops one hop per frame and keeps 2048 to 4095 samples, the first 2048 being the second half
    // of the last frame.
    decimated_.erase(decimated_.begin(), decimated_.begin() + std::ptrdiff_t(frames * kKeyHop));
}

std::array<double, kKeyBands> KeyDetector::meanChroma() const noexcept {
    std::array<double, kKeyBands> mean{};
    const std::size_t frames = frameCount();
    if (frames == 0)
        return mean;
    const double f = double(frames);
    for (std::size_t m = 0; m < frames; ++m)
        for (int b = 0; b < kKeyBands; ++b)
            mean[size_t(b)] += chroma_[m * kKeyBands + size_t(b)] / f;
    return mean;
}

int32_t KeyDetector::value() {
    const std::size_t carried = remainder_.size();
    const std::size_t flushed = carried > 0 ? 1 : 0; // fewer than factor samples: one output
    const std::size_t n = decimated_.size() + flushed;
    // Rounds n up to whole hops and adds one more. n = 2953 gives 6144, hence frames at 0 and
    // 2048; n = 0 gives 2048, too short for a frame.
    const std::size_t target = ((n + kKeyHop - 1) / kKeyHop + 1) * kKeyHop;
    reserveFor(target - decimated_.size());
    const KeyTemplates& templates = keyTemplates();

    if (carried > 0) {
        float* x = input_.data();
        for (std::size_t i = 0; i < carried; ++i)
            x[i] = remainder_[i];
        remainder_.clear();
        const std::size_t out = filterAndDecimate(carried);
        decimated_.insert(decimated_.end(), x, x + out);
    }
    // Zeros complete the tail so that every sample lies in at least one frame.
    decimated_.resize(target, 0.0f);
    // This leaves 2048 zeros in decimated_, so a later write continues after that silence, and
    // calling value again adds a frame of zeros.
    analyseBuffered();
    const std::array<double, kKeyBands> mean = meanChroma();
    const KeyScorer scorer(templates);
    return scorer.classify(mean.data());
}

} // namespace velotone
