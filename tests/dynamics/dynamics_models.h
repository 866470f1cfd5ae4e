// Plain frame-by-frame models of the limiter, the gate and the compressor, written from their
// algorithms with no caches, lanes or paired frames. The classes must match them bit for bit:
// every output sample, meter and state value.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "velotone/velotone.h"

namespace dynamicsmodel {

inline float dbToGain(float db) {
    return expf(db * 0.115129255f);
}

inline double finiteOrZero(double v) {
    return std::isfinite(v) ? v : 0.0;
}

// The look-ahead limiter: 480 frames of delay, one gain per frame for all channels.
struct LimiterModel {
    float slot[VT_LIMITER_PARAMS] = {};
    int C;
    float rate;
    std::vector<double> hold = std::vector<double>(480, 0.0), env = std::vector<double>(120, 0.0);
    std::vector<std::vector<double>> delay;
    int envIndex = 0, holdIndex = 0, delayPos = 0;
    double E = 0.0, S = 0.0;

    LimiterModel(uint32_t sampleRate, int channels)
        : C(channels), rate(float(sampleRate)),
          delay(size_t(channels), std::vector<double>(480, 0.0)) {
        slot[VT_LIMITER_RELEASE_MS] = 25.0f;
        slot[VT_LIMITER_OUTPUT_PEAK_DB] = -45.0f;
    }

    void set(int32_t index, float v) {
        if (static_cast<uint32_t>(index) < VT_LIMITER_PARAMS)
            slot[index] = v;
    }

    // Back to a fresh model with the same three settings.
    void reset() {
        LimiterModel fresh(uint32_t(rate), C);
        for (int32_t s : {VT_LIMITER_RELEASE_MS, VT_LIMITER_CEILING_DB, VT_LIMITER_THRESHOLD_DB})
            fresh.slot[s] = slot[s];
        *this = fresh;
    }

    void process(const float* x, float* y, size_t frames) {
        // (1/120) * sum of c^(481 - i) for i = 0..119, c = 1 - 1000 / 52724.94...: the limiter's
        // fixed constant. A double loop over the powers lands two ulps away, close enough to
        // pass unnoticed, so the model takes the constant as it is.
        const double w = 0.00038585067089485131;
        const double aA = 52724.940170093578 / double(rate);
        const float aR = 1000.0f / (rate * slot[VT_LIMITER_RELEASE_MS]);
        const float T = dbToGain(slot[VT_LIMITER_THRESHOLD_DB]);
        const float G = dbToGain(slot[VT_LIMITER_CEILING_DB] - slot[VT_LIMITER_THRESHOLD_DB]);
        float blockPeak = 0.0f;
        for (size_t t = 0; t < frames; ++t) {
            const float* in = x + t * size_t(C);
            double peak = std::fabs(double(in[0]));
            for (int c = 1; c < C; ++c)
                if (std::fabs(double(in[c])) > peak)
                    peak = std::fabs(double(in[c]));
            const double req = std::max((peak - w * S) / (1.0 - w), peak);
            double h = 0.0;
            for (double v : hold)
                h = std::max(h, v);
            const double a = h > E ? aA : double(aR);
            const double E1 = (1.0 - a) * E + a * h;
            double sum = 0.0;
            for (double v : env)
                sum += v;
            const double S1 = sum / 120.0 + env[size_t((envIndex + 1) % 120)] / 121.0;
            float g = 1.0f;
            if (S1 != 0.0) {
                g = float(std::min(double(T) / S1, 1.0));
                if (!std::isfinite(g))
                    g = 0.0f;
            }
            slot[VT_LIMITER_GAIN_REDUCTION_DB] = -20.0f * log10f(g);
            for (int c = 0; c < C; ++c) {
                const double d = delay[size_t(c)][size_t((delayPos + 1) % 480)];
                const float out = float(double(G) * (double(g) * d));
                y[t * size_t(C) + size_t(c)] = out;
                blockPeak = std::max(blockPeak, std::fabs(out));
            }
            envIndex = (envIndex + 1) % 120;
            env[size_t(envIndex)] = finiteOrZero(E1);
            holdIndex = (holdIndex + 1) % 480;
            hold[size_t(holdIndex)] = finiteOrZero(req);
            delayPos = (delayPos + 1) % 480;
            for (int c = 0; c < C; ++c)
                delay[size_t(c)][size_t(delayPos)] = finiteOrZero(double(in[c]));
            E = finiteOrZero(E1);
            S = finiteOrZero(S1);
        }
        slot[VT_LIMITER_OUTPUT_PEAK_DB] = blockPeak > 0.0f ? 20.0f * log10f(blockPeak) : -160.0f;
    }
};

// The noise gate (or ducker): 400-sample RMS per channel, one linear gain for all channels.
struct GateModel {
    float slot[VT_NGATE_PARAMS] = {};
    int C;
    float rate;
    std::vector<std::vector<float>> window;
    std::vector<int> pos;
    float gain = 0.0f;

    GateModel(uint32_t sampleRate, int channels)
        : C(channels), rate(float(sampleRate)),
          window(size_t(channels), std::vector<float>(400, 0.0f)), pos(size_t(channels), 0) {
        slot[VT_NGATE_ATTACK_MS] = 50.0f;
        slot[VT_NGATE_RELEASE_MS] = 100.0f;
        slot[VT_NGATE_THRESHOLD_DB] = -60.0f;
        slot[VT_NGATE_RANGE_DB] = -50.0f;
        slot[VT_NGATE_OUTPUT_PEAK_DB] = -45.0f;
    }

    void set(int32_t index, float v) {
        if (static_cast<uint32_t>(index) < VT_NGATE_PARAMS)
            slot[index] = v;
    }

    // Empty windows, gate closed; settings and meters stay.
    void reset() {
        for (auto& w : window)
            std::fill(w.begin(), w.end(), 0.0f);
        std::fill(pos.begin(), pos.end(), 0);
        gain = 0.0f;
    }

    // The window sum in the gate's fixed order, from all 400 values: four lanes, lane j summing
    // elements 4k + j, then (l0 + l2) + (l1 + l3).
    static float sumSquares(const float* w) {
        float lane[4] = {};
        for (int i = 0; i < 400; ++i)
            lane[i % 4] += w[i] * w[i];
        return (lane[0] + lane[2]) + (lane[1] + lane[3]);
    }

    void process(const float* in, float* out, size_t frames) {
        const float attackStep = 1000.0f / (slot[VT_NGATE_ATTACK_MS] * rate);
        const float releaseStep = 1000.0f / (slot[VT_NGATE_RELEASE_MS] * rate);
        const float floor =
            slot[VT_NGATE_RANGE_DB] == -50.0f ? 0.0f : dbToGain(slot[VT_NGATE_RANGE_DB]);
        float level = -1.0f, outPeak = 0.0f; // loud once, loud to the end of the call
        for (size_t t = 0; t < frames; ++t) {
            for (int c = 0; c < C; ++c) {
                std::vector<float>& w = window[size_t(c)];
                int& p = pos[size_t(c)];
                p = p == 399 ? 0 : p + 1;
                w[size_t(p)] = in[t * size_t(C) + size_t(c)];
                level = std::max(level, sqrtf(sumSquares(w.data()) * 0.0025f));
            }
            const float T = dbToGain(slot[VT_NGATE_THRESHOLD_DB]);
            if (slot[VT_NGATE_INVERT] < 0.5f)
                gain = level > T ? std::min(gain + attackStep, 1.0f)
                                 : std::max(gain - releaseStep, floor);
            else
                gain = level > T ? std::max(gain - attackStep, floor)
                                 : std::min(gain + releaseStep, 1.0f);
            for (int c = 0; c < C; ++c) {
                const size_t i = t * size_t(C) + size_t(c);
                const float y = dbToGain(slot[VT_NGATE_OUTPUT_GAIN_DB]) * gain * in[i];
                out[i] = y;
                if (gain > 0.0f) {
                    const float db = -20.0f * log10f(gain);
                    slot[VT_NGATE_GAIN_REDUCTION_DB] = std::isfinite(db) ? db : 0.0f;
                } else {
                    slot[VT_NGATE_GAIN_REDUCTION_DB] = 45.0f;
                }
                outPeak = std::max(outPeak, std::fabs(y));
            }
        }
        slot[VT_NGATE_OUTPUT_PEAK_DB] = outPeak > 0.0f ? 20.0f * log10f(outPeak) : -45.0f;
    }
};

// The look-ahead compressor, one piece of at most maxBlock frames at a time. An envelope step
// that is not finite (a NaN or infinite sample) is not kept.
struct CompressorModel {
    float threshold = -10.0f, knee = 0.0f, halfKnee = 0.0f, slope = -0.8f, makeup = 0.0f;
    float attackCoef, releaseCoef, envDb = 0.0f, inputPeak = 0.0f, minGain = 0.0f;
    bool lookAhead = false;
    int C, D, L, maxBlock, audioWrite = 0, gainWrite = 0;
    float rate;
    std::vector<float> audio, gainRing;

    CompressorModel(int sampleRate, int channels, int block)
        : C(channels), maxBlock(block), rate(float(sampleRate)) {
        D = int(float(sampleRate) * 0.005f);
        L = int(double(sampleRate) * double(0.005f));
        audio.assign(size_t(D + maxBlock) * size_t(C), 0.0f);
        gainRing.assign(size_t(L + maxBlock), 0.0f);
        attackCoef = coef(0.03f);
        releaseCoef = coef(0.15f);
    }
    float coef(float sec) const { return 1.0f - expf(-1.0f / (sec * rate)); }
    void set(int32_t index, float v) {
        switch (index) {
        case VT_LACOMPRESSOR_THRESHOLD_DB:
            threshold = v;
            break;
        case VT_LACOMPRESSOR_KNEE_DB:
            knee = v;
            halfKnee = v * 0.5f;
            break;
        case VT_LACOMPRESSOR_ATTACK_MS:
            attackCoef = coef(v * 0.001f);
            break;
        case VT_LACOMPRESSOR_RELEASE_MS:
            releaseCoef = coef(v * 0.001f);
            break;
        case VT_LACOMPRESSOR_RATIO:
            slope = v > 15.9f ? -1.0f : 1.0f / v - 1.0f;
            break;
        case VT_LACOMPRESSOR_MAKEUP_DB:
            makeup = v;
            break;
        case VT_LACOMPRESSOR_LOOKAHEAD:
            lookAhead = v > 0.5f;
            break;
        default:
            break;
        }
    }
    // The envelope and the audio ring; settings, gain ring and meters stay.
    void reset() {
        envDb = 0.0f;
        std::fill(audio.begin(), audio.end(), 0.0f);
    }
    float curve(float x) const {
        const float d = x - threshold;
        if (d <= -halfKnee)
            return 0.0f;
        if (d <= halfKnee)
            return slope * (halfKnee + d) * 0.5f * (halfKnee + d) / knee;
        return slope * d;
    }
    size_t gi(long i) const { // gain ring index, wrapping both ways
        const long n = long(gainRing.size());
        return size_t(((i % n) + n) % n);
    }
    void process(float* in, float* out, int frames) {
        for (int at = 0; at < frames; at += maxBlock)
            piece(in + size_t(at) * size_t(C), out + size_t(at) * size_t(C),
                  std::min(maxBlock, frames - at));
    }
    void piece(float* in, float* out, int n) {
        std::vector<float> gains(static_cast<size_t>(n));
        inputPeak = -std::numeric_limits<float>::infinity();
        minGain = 0.0f;
        for (int i = 0; i < n; ++i) {
            float level = std::fabs(in[i * C]);
            for (int c = 1; c < C; ++c)
                if (std::fabs(in[i * C + c]) > level)
                    level = std::fabs(in[i * C + c]);
            const float x = 20.0f * log10f(level);
            if (x > inputPeak)
                inputPeak = x;
            const float delta = curve(x) - envDb;
            const float next = envDb + (delta < 0.0f ? attackCoef : releaseCoef) * delta;
            gains[size_t(i)] = next;
            if (next < minGain)
                minGain = next;
            if (std::isfinite(next))
                envDb = next;
        }
        if (!lookAhead) {
            for (float& g : gains)
                g = powf(10.0f, (g + makeup) * 0.05f);
        } else {
            const int A = D + maxBlock;
            for (int i = 0; i < n; ++i)
                for (int c = 0; c < C; ++c)
                    audio[size_t((audioWrite + i) % A * C + c)] = in[i * C + c];
            for (int i = 0; i < n; ++i)
                for (int c = 0; c < C; ++c)
                    in[i * C + c] = audio[size_t((audioWrite - D + i + A) % A * C + c)];
            audioWrite = (audioWrite + n) % A;
            for (int i = 0; i < n; ++i)
                gainRing[gi(gainWrite + i)] = gains[size_t(i)];
            gainWrite = int(gi(gainWrite + n));
            // Going back from the newest gain, each new minimum starts a ramp that rises to 0 dB
            // over L frames; older gains above the ramp are pulled down onto it, at most L of
            // them before this piece.
            float r = 0.0f, s = 0.0f;
            long k = long(gainWrite) - 1;
            for (int i = 0; i < n; ++i, --k) {
                float& v = gainRing[gi(k)];
                if (v > r) {
                    v = r;
                    r += s;
                } else {
                    s = -v / float(L);
                    r = v - v / float(L);
                }
            }
            for (int j = 0; j < L && gainRing[gi(k)] > r; ++j, --k) {
                gainRing[gi(k)] = r;
                r += s;
            }
            for (int i = 0; i < n; ++i) {
                const float g = dbToGain(gainRing[gi(long(gainWrite) - L - n + i)] + makeup);
                gains[size_t(i)] = std::isnan(g) ? 0.0f : g;
            }
        }
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < C; ++c) {
                const float y = in[i * C + c] * gains[size_t(i)];
                out[i * C + c] = std::isnan(y) ? 0.0f : y;
            }
    }
};

} // namespace dynamicsmodel
