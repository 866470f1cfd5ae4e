// The port tables of every plugin in the bundle. Each table is an X-macro list: it gives both the
// C++ port enum of its plugin and, through the generator, the ports of the plugin's .ttl file, so
// code and metadata cannot drift apart. Control ports come first (their indexes do not depend on
// the channel count); the audio ports follow: inputs, outputs, then side-chain inputs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vtlv2 {

// The tables write the bare enumerator, such as Db, and VT_PORT_ENTRY puts Unit:: in front, so a
// unit missing from this list stops the table from compiling. None marks values without a unit,
// such as ratios, Q, toggles and the filter type.
enum class Unit { None, Db, Ms, Hz, Frame, Semitone, Percent };

// An unscoped enum, so that flags joined with | give a plain unsigned that fits ControlPort::flags
// without a cast. A latency port carries kIsOutput | kIsLatency | kIsInteger, which is 1 + 32 + 4
// = 37. A row with 0 is an ordinary linear input. Rows marked kIsLogarithmic keep their minimum
// above zero, because a logarithmic scale cannot reach 0.
enum PortFlag : unsigned {
    kIsOutput = 1u << 0,      // an output control port (meter, latency)
    kIsToggle = 1u << 1,      // lv2:toggled
    kIsInteger = 1u << 2,     // lv2:integer
    kIsEnumeration = 1u << 3, // lv2:enumeration, with scale points
    kIsLogarithmic = 1u << 4, // pprops:logarithmic
    kIsLatency = 1u << 5,     // lv2:reportsLatency, designation lv2:latency
    kIsEnable = 1u << 6,      // designation lv2:enabled (the host's bypass switch)
};

struct ScalePoint {
    float value;
    const char* label;
};

// A view that does not own its array: the array has to outlive it, which holds for the
// namespace-scope tables here. It hides the array length from the type, so ports with different
// numbers of scale points fit the same ControlPort.
struct Points {
    const ScalePoint* points;
    std::size_t count;
};

// The count is deduced from the array type, so it cannot disagree with the data: kBiquadTypes
// gives 7. A bare pointer does not match the parameter and fails to compile.
template <std::size_t N> constexpr Points points(const ScalePoint (&p)[N]) {
    return Points{p, N};
}
// For ports without scale points. The pointer is null, so the count has to be looked at before
// points is read.
inline constexpr Points kNoPoints{nullptr, 0};

// One row of a port table. It is filled by position in VT_PORT_ENTRY, so the field order here and
// there must change together. The port index is not stored: it is the row's place in kControls,
// which equals the matching Port enumerator.
struct ControlPort {
    // LV2 hosts identify a port by its symbol in saved presets and sessions, so changing one
    // breaks what users have stored. It must be a valid C identifier and unique within a plugin.
    // The name is only display text and may change freely.
    const char* symbol;
    const char* name;
    Unit unit;
    // Range and default are in the port's own unit, so Db rows hold decibels and not linear gain.
    // The rows keep minimum <= default <= maximum, a rule to keep by hand when one is added or
    // edited.
    float minimum;
    float defaultValue;
    float maximum;
    unsigned flags;
    Points scalePoints;
};

// Each value equals its position in the array, 0 to 6, and the type port's range in
// VT_BIQUAD_PORTS covers exactly these. An eighth type would need value 7 here and a maximum of 7
// there.
inline constexpr ScalePoint kBiquadTypes[] = {
    {0.0f, "Low-pass"}, {1.0f, "High-pass"}, {2.0f, "Band-pass"},  {3.0f, "Notch"},
    {4.0f, "Peaking"},  {5.0f, "Low shelf"}, {6.0f, "High shelf"},
};

// X(id, symbol, name, unit, minimum, default, maximum, flags, scale points)
#define VT_LIMITER_PORTS(X)                                                                        \
    X(Ceiling, "ceiling", "Ceiling", Db, -30.0f, 0.0f, 0.0f, 0, kNoPoints)                         \
    X(Threshold, "threshold", "Threshold", Db, -30.0f, 0.0f, 0.0f, 0, kNoPoints)                   \
    X(Release, "release", "Release", Ms, 1.0f, 25.0f, 1000.0f, kIsLogarithmic, kNoPoints)          \
    X(GainReduction, "gain_reduction", "Gain reduction", Db, 0.0f, 0.0f, 30.0f, kIsOutput,         \
      kNoPoints)                                                                                   \
    X(OutputPeak, "output_peak", "Output peak", Db, -90.0f, -90.0f, 6.0f, kIsOutput, kNoPoints)    \
    X(Latency, "latency", "Latency", Frame, 0.0f, 480.0f, 480.0f,                                  \
      kIsOutput | kIsLatency | kIsInteger, kNoPoints)

// Look-ahead is off by default, which agrees with the default latency of 0. The upper latency
// bound of 960 frames is 5 ms at 192 kHz (0.005 * 192000), so a longer look-ahead or a higher rate
// would need a larger maximum.
#define VT_COMPRESSOR_PORTS(X)                                                                     \
    X(Threshold, "threshold", "Threshold", Db, -60.0f, -10.0f, 0.0f, 0, kNoPoints)                 \
    X(Ratio, "ratio", "Ratio (above 15.9: limiting)", None, 1.0f, 5.0f, 20.0f, kIsLogarithmic,     \
      kNoPoints)                                                                                   \
    X(Knee, "knee", "Knee width", Db, 0.0f, 0.0f, 24.0f, 0, kNoPoints)                             \
    X(Attack, "attack", "Attack", Ms, 0.1f, 30.0f, 500.0f, kIsLogarithmic, kNoPoints)              \
    X(Release, "release", "Release", Ms, 1.0f, 150.0f, 2000.0f, kIsLogarithmic, kNoPoints)         \
    X(Makeup, "makeup", "Make-up gain", Db, 0.0f, 0.0f, 24.0f, 0, kNoPoints)                       \
    X(LookAhead, "lookahead", "Look-ahead (5 ms)", None, 0.0f, 0.0f, 1.0f, kIsToggle, kNoPoints)   \
    X(GainReduction, "gain_reduction", "Gain reduction", Db, 0.0f, 0.0f, 40.0f, kIsOutput,         \
      kNoPoints)                                                                                   \
    X(Latency, "latency", "Latency", Frame, 0.0f, 0.0f, 960.0f,                                    \
      kIsOutput | kIsLatency | kIsInteger, kNoPoints)

// The gate and the ducker share one table; the ducker adds side-chain inputs.
#define VT_GATE_PORTS(X)                                                                           \
    X(Threshold, "threshold", "Threshold", Db, -80.0f, -60.0f, 0.0f, 0, kNoPoints)                 \
    X(Attack, "attack", "Attack", Ms, 0.1f, 50.0f, 1000.0f, kIsLogarithmic, kNoPoints)             \
    X(Release, "release", "Release", Ms, 1.0f, 100.0f, 5000.0f, kIsLogarithmic, kNoPoints)         \
    X(Range, "range", "Range (-50: silence)", Db, -50.0f, -50.0f, 0.0f, 0, kNoPoints)              \
    X(OutputGain, "output_gain", "Output gain", Db, -24.0f, 0.0f, 24.0f, 0, kNoPoints)             \
    X(GainReduction, "gain_reduction", "Gain reduction", Db, 0.0f, 0.0f, 45.0f, kIsOutput,         \
      kNoPoints)                                                                                   \
    X(OutputPeak, "output_peak", "Output peak", Db, -90.0f, -90.0f, 6.0f, kIsOutput, kNoPoints)

// The ids and their order are the same as in VT_GATE_PORTS, so the two Port enums have equal
// values, for example kRange = 3 in both. Only labels and defaults differ: the threshold starts at
// -30 instead of -60 dB and the range at -20 instead of -50 dB. A row inserted in just one list
// would shift that plugin's indexes away from the other's.
#define VT_DUCKER_PORTS(X)                                                                         \
    X(Threshold, "threshold", "Side-chain threshold", Db, -80.0f, -30.0f, 0.0f, 0, kNoPoints)      \
    X(Attack, "attack", "Attack", Ms, 0.1f, 50.0f, 1000.0f, kIsLogarithmic, kNoPoints)             \
    X(Release, "release", "Release", Ms, 1.0f, 100.0f, 5000.0f, kIsLogarithmic, kNoPoints)         \
    X(Range, "range", "Ducked gain (-50: silence)", Db, -50.0f, -20.0f, 0.0f, 0, kNoPoints)        \
    X(OutputGain, "output_gain", "Output gain", Db, -24.0f, 0.0f, 24.0f, 0, kNoPoints)             \
    X(GainReduction, "gain_reduction", "Gain reduction", Db, 0.0f, 0.0f, 45.0f, kIsOutput,         \
      kNoPoints)                                                                                   \
    X(OutputPeak, "output_peak", "Output peak", Db, -90.0f, -90.0f, 6.0f, kIsOutput, kNoPoints)

// The band number is only pasted and turned into a string, never evaluated, so 08 and 09 work
// although they are not valid integer literals. Band 08 gives the id Band08, later kBand08, and
// the symbol "band08", since the adjacent literals "band" and "08" are joined. The two digits must
// stay, as they are part of the symbol.
#define VT_EQ_BAND(X, k, label) X(Band##k, "band" #k, label, Db, -24.0f, 0.0f, 24.0f, 0, kNoPoints)
// The output gain takes index 0, so band k sits at port k + 1: kBand00 is 1 and kBand30 is 31,
// which makes 32 controls. The bands are a third of an octave apart, ten to a decade: band 00 is
// 20 Hz, band 10 is 200 Hz and band 20 is 2 kHz.
#define VT_EQ31_PORTS(X)                                                                           \
    X(OutputGain, "output_gain", "Output gain", Db, -24.0f, 0.0f, 24.0f, 0, kNoPoints)             \
    VT_EQ_BAND(X, 00, "20 Hz")                                                                     \
    VT_EQ_BAND(X, 01, "25 Hz")                                                                     \
    VT_EQ_BAND(X, 02, "31.5 Hz")                                                                   \
    VT_EQ_BAND(X, 03, "40 Hz")                                                                     \
    VT_EQ_BAND(X, 04, "50 Hz")                                                                     \
    VT_EQ_BAND(X, 05, "63 Hz")                                                                     \
    VT_EQ_BAND(X, 06, "80 Hz")                                                                     \
    VT_EQ_BAND(X, 07, "100 Hz")                                                                    \
    VT_EQ_BAND(X, 08, "125 Hz")                                                                    \
    VT_EQ_BAND(X, 09, "160 Hz")                                                                    \
    VT_EQ_BAND(X, 10, "200 Hz")                                                                    \
    VT_EQ_BAND(X, 11, "250 Hz")                                                                    \
    VT_EQ_BAND(X, 12, "315 Hz")                                                                    \
    VT_EQ_BAND(X, 13, "400 Hz")                                                                    \
    VT_EQ_BAND(X, 14, "500 Hz")                                                                    \
    VT_EQ_BAND(X, 15, "630 Hz")                                                                    \
    VT_EQ_BAND(X, 16, "800 Hz")                                                                    \
    VT_EQ_BAND(X, 17, "1 kHz")                                                                     \
    VT_EQ_BAND(X, 18, "1.25 kHz")                                                                  \
    VT_EQ_BAND(X, 19, "1.6 kHz")                                                                   \
    VT_EQ_BAND(X, 20, "2 kHz")                                                                     \
    VT_EQ_BAND(X, 21, "2.5 kHz")                                                                   \
    VT_EQ_BAND(X, 22, "3.15 kHz")                                                                  \
    VT_EQ_BAND(X, 23, "4 kHz")                                                                     \
    VT_EQ_BAND(X, 24, "5 kHz")                                                                     \
    VT_EQ_BAND(X, 25, "6.3 kHz")                                                                   \
    VT_EQ_BAND(X, 26, "8 kHz")                                                                     \
    VT_EQ_BAND(X, 27, "10 kHz")                                                                    \
    VT_EQ_BAND(X, 28, "12.5 kHz")                                                                  \
    VT_EQ_BAND(X, 29, "16 kHz")                                                                    \
    VT_EQ_BAND(X, 30, "20 kHz")

// The type travels as a float like every LV2 control value, and its default of 4 selects "Peaking"
// in kBiquadTypes. The names points and kBiquadTypes are looked up where VT_DEFINE_TABLE expands
// the list, so both must be declared before that line.
#define VT_BIQUAD_PORTS(X)                                                                         \
    X(Type, "type", "Type", None, 0.0f, 4.0f, 6.0f, kIsInteger | kIsEnumeration,                   \
      points(kBiquadTypes))                                                                        \
    X(Frequency, "frequency", "Frequency", Hz, 10.0f, 1000.0f, 20000.0f, kIsLogarithmic,           \
      kNoPoints)                                                                                   \
    X(Q, "q", "Q", None, 0.1f, 0.707f, 20.0f, kIsLogarithmic, kNoPoints)                           \
    X(Gain, "gain", "Gain (peaking, shelves)", Db, -24.0f, 0.0f, 24.0f, 0, kNoPoints)

// Several controls have a neutral value that is not always 0: smoothing is off at 0, but
// over-subtraction and transients are off at 1, which is also their minimum. Enabled has the sense
// of lv2:enabled, so 1, the default, means processing and 0 means bypass.
#define VT_DENOISER_PORTS(X)                                                                       \
    X(Reduction, "reduction", "Noise reduction", Db, 0.0f, 10.0f, 48.0f, 0, kNoPoints)             \
    X(Threshold, "threshold", "Noise threshold", Db, -20.0f, 0.0f, 20.0f, 0, kNoPoints)            \
    X(Smoothing, "smoothing", "Smoothing (0: off)", Ms, 0.0f, 150.0f, 1000.0f, 0, kNoPoints)       \
    X(Oversubtraction, "oversubtraction", "Masking over-subtraction (1: off)", None, 1.0f, 5.0f,   \
      10.0f, 0, kNoPoints)                                                                         \
    X(Transients, "transients", "Transient sensitivity (1: off)", None, 1.0f, 1.0f, 4.5f, 0,       \
      kNoPoints)                                                                                   \
    X(Residual, "residual", "Residual shaping", Percent, 0.0f, 0.0f, 100.0f, 0, kNoPoints)         \
    X(Learn, "learn", "Learn noise profile", None, 0.0f, 0.0f, 1.0f, kIsToggle, kNoPoints)         \
    X(Adaptive, "adaptive", "Adaptive (track the noise)", None, 0.0f, 0.0f, 1.0f, kIsToggle,       \
      kNoPoints)                                                                                   \
    X(NoiseOnly, "noise_only", "Output removed noise only", None, 0.0f, 0.0f, 1.0f, kIsToggle,     \
      kNoPoints)                                                                                   \
    X(Enabled, "enabled", "Enabled", None, 0.0f, 1.0f, 1.0f, kIsToggle | kIsEnable, kNoPoints)     \
    X(Latency, "latency", "Latency", Frame, 0.0f, 2048.0f, 2048.0f,                                \
      kIsOutput | kIsLatency | kIsInteger, kNoPoints)

// The order port holds q, not the AR order itself: the default 100 means 3 * 100 + 2 = 302 and the
// maximum 200 means 602. The latency figures fit 16 times the AR order minus 1: 16 * 302 - 1 =
// 4831 and 16 * 602 - 1 = 9631. Changing the default or maximum order therefore calls for new
// latency figures too.
#define VT_DECLICKER_PORTS(X)                                                                      \
    X(Threshold, "threshold", "Threshold (standard deviations)", None, 1.0f, 2.0f, 10.0f, 0,       \
      kNoPoints)                                                                                   \
    X(MaxGap, "max_gap", "Largest bridged gap", Frame, 0.0f, 20.0f, 200.0f, kIsInteger, kNoPoints) \
    X(Order, "order", "Model order (AR order 3q + 2)", None, 1.0f, 100.0f, 200.0f, kIsInteger,     \
      kNoPoints)                                                                                   \
    X(Latency, "latency", "Latency", Frame, 0.0f, 4831.0f, 9631.0f,                                \
      kIsOutput | kIsLatency | kIsInteger, kNoPoints)

// The range is one octave each way, a frequency ratio from 0.5 to 2, and the default of 0
// semitones leaves the pitch as it is.
#define VT_PITCH_PORTS(X)                                                                          \
    X(Pitch, "pitch", "Pitch", Semitone, -12.0f, 0.0f, 12.0f, 0, kNoPoints)                        \
    X(Latency, "latency", "Latency", Frame, 0.0f, 0.0f, 65536.0f,                                  \
      kIsOutput | kIsLatency | kIsInteger, kNoPoints)

// Turns a row into one enumerator, so Release becomes kRelease. The variadic part swallows the
// other columns, and the trailing comma lets rows follow each other and kControlCount come after
// the last one.
#define VT_PORT_ID(id, ...) k##id,
// Turns the same row into a table entry. The id is dropped here because the entry's position
// already stands for it.
#define VT_PORT_ENTRY(id, symbol, name, unit, mn, def, mx, flags, pts)                             \
    ControlPort{symbol, name, Unit::unit, mn, def, mx, flags, pts},

// Expands one list twice, so enumerators and entries share their order: limiter::kRelease is 2 and
// limiter::kControls[2] is the release port. kControlCount, placed after the last row, becomes the
// number of rows, 6 for the limiter. Each table needs its own namespace because ids such as
// Threshold and Latency recur. Row order is the port index seen by hosts, so inserting or moving a
// row renumbers the ports behind it.
#define VT_DEFINE_TABLE(ns, LIST)                                                                  \
    namespace ns {                                                                                 \
    enum Port : uint32_t { LIST(VT_PORT_ID) kControlCount };                                       \
    inline constexpr ControlPort kControls[] = {LIST(VT_PORT_ENTRY)};                              \
    static_assert(sizeof(kControls) / sizeof(kControls[0]) == kControlCount);                      \
    }

VT_DEFINE_TABLE(limiter, VT_LIMITER_PORTS)
VT_DEFINE_TABLE(compressor, VT_COMPRESSOR_PORTS)
VT_DEFINE_TABLE(gate, VT_GATE_PORTS)
VT_DEFINE_TABLE(ducker, VT_DUCKER_PORTS)
VT_DEFINE_TABLE(eq31, VT_EQ31_PORTS)
VT_DEFINE_TABLE(biquad, VT_BIQUAD_PORTS)
VT_DEFINE_TABLE(denoiser, VT_DENOISER_PORTS)
VT_DEFINE_TABLE(declicker, VT_DECLICKER_PORTS)
VT_DEFINE_TABLE(pitch, VT_PITCH_PORTS)

enum class Family { Limiter, Compressor, Gate, Ducker, Eq31, Biquad, Denoiser, Declicker, Pitch };

// Describes one plugin variant; mono and stereo are separate entries that point to the same
// control table and differ in channels. The strings and the table have static storage, so copies
// of this struct stay valid and nothing needs freeing. VT_PLUGIN fills it by position, so the
// field order matters.
struct PluginInfo {
    const char* id; // URI is kUriPrefix + id; the .ttl file is id + ".ttl"
    const char* name;
    const char* lv2Class; // lv2core class name, without prefix
    Family family;
    int channels;
    bool sideChain;
    bool hardRealTime; // lv2:hardRTCapable
    bool state;        // offers the state interface
    bool worker;       // offers the worker interface (work:schedule is optional)
    const ControlPort* controls;
    uint32_t controlCount;
};

// A host finds a plugin again by its full URI, so changing this prefix or an id makes saved
// sessions lose the plugin.
inline constexpr const char* kUriPrefix = "urn:velotone:";
inline constexpr const char* kBinary = "velotone.so";
// Written out in full and not built from kUriPrefix, so a new prefix has to be entered here as
// well. It names neither the mono nor the stereo variant, so one key can serve both.
inline constexpr const char* kProfileKeyUri = "urn:velotone:denoiser#profile";

// Table pointer and count come from the same namespace argument and so always match. The family
// and the namespace are separate arguments and have to be paired by hand. The four booleans are
// side-chain, hard real-time, state and worker, in that order; the compiler cannot notice two of
// them swapped.
#define VT_PLUGIN(id, name, cls, fam, ns, ch, sc, rt, st, wk)                                      \
    PluginInfo {                                                                                   \
        id, name, cls, Family::fam, ch, sc, rt, st, wk, ns::kControls, ns::kControlCount           \
    }

// Pitch changes reallocate SoundTouch's filters inside run(), and a declicker in a host without
// a worker rebuilds there when a setting changes: those two are not hard real-time.
inline constexpr PluginInfo kPlugins[] = {
    VT_PLUGIN("limiter_mono", "velotone Limiter (mono)", "LimiterPlugin", Limiter, limiter, 1,
              false, true, false, false),
    VT_PLUGIN("limiter_stereo", "velotone Limiter (stereo)", "LimiterPlugin", Limiter, limiter, 2,
              false, true, false, false),
    VT_PLUGIN("compressor_mono", "velotone Look-ahead Compressor (mono)", "CompressorPlugin",
              Compressor, compressor, 1, false, true, false, false),
    VT_PLUGIN("compressor_stereo", "velotone Look-ahead Compressor (stereo)", "CompressorPlugin",
              Compressor, compressor, 2, false, true, false, false),
    VT_PLUGIN("gate_mono", "velotone Noise Gate (mono)", "GatePlugin", Gate, gate, 1, false, true,
              false, false),
    VT_PLUGIN("gate_stereo", "velotone Noise Gate (stereo)", "GatePlugin", Gate, gate, 2, false,
              true, false, false),
    VT_PLUGIN("ducker_mono", "velotone Ducker (mono, side-chain)", "DynamicsPlugin", Ducker, ducker,
              1, true, true, false, false),
    VT_PLUGIN("ducker_stereo", "velotone Ducker (stereo, side-chain)", "DynamicsPlugin", Ducker,
              ducker, 2, true, true, false, false),
    VT_PLUGIN("eq31_mono", "velotone 31-band Graphic EQ (mono)", "MultiEQPlugin", Eq31, eq31, 1,
              false, true, false, false),
    VT_PLUGIN("eq31_stereo", "velotone 31-band Graphic EQ (stereo)", "MultiEQPlugin", Eq31, eq31, 2,
              false, true, false, false),
    VT_PLUGIN("biquad_mono", "velotone Biquad Filter (mono)", "FilterPlugin", Biquad, biquad, 1,
              false, true, false, false),
    VT_PLUGIN("biquad_stereo", "velotone Biquad Filter (stereo)", "FilterPlugin", Biquad, biquad, 2,
              false, true, false, false),
    VT_PLUGIN("denoiser_mono", "velotone Denoiser (mono)", "SpectralPlugin", Denoiser, denoiser, 1,
              false, true, true, true),
    VT_PLUGIN("denoiser_stereo", "velotone Denoiser (stereo)", "SpectralPlugin", Denoiser, denoiser,
              2, false, true, true, true),
    VT_PLUGIN("declicker_mono", "velotone Declicker (mono)", "UtilityPlugin", Declicker, declicker,
              1, false, false, false, true),
    VT_PLUGIN("declicker_stereo", "velotone Declicker (stereo)", "UtilityPlugin", Declicker,
              declicker, 2, false, false, false, true),
    VT_PLUGIN("pitch_mono", "velotone Pitch Shifter (mono)", "PitchPlugin", Pitch, pitch, 1, false,
              false, false, false),
    VT_PLUGIN("pitch_stereo", "velotone Pitch Shifter (stereo)", "PitchPlugin", Pitch, pitch, 2,
              false, false, false, false),
};
// Taken from the array, so a new entry is counted by itself: nine families in mono and stereo give
// 18.
inline constexpr uint32_t kPluginCount = sizeof(kPlugins) / sizeof(kPlugins[0]);

// Audio port indexes follow the controls.
inline uint32_t audioIn(const PluginInfo& p, int c) {
    // The channel c runs from 0 to channels - 1 and is not checked here or in the functions below.
    // The stereo ducker has 7 controls, so its inputs are ports 7 and 8.
    return p.controlCount + uint32_t(c);
}
inline uint32_t audioOut(const PluginInfo& p, int c) {
    // Skips the main inputs: for the stereo ducker 7 + 2 + c gives ports 9 and 10.
    return p.controlCount + uint32_t(p.channels + c);
}
// Only meaningful when p.sideChain is true: the stereo ducker gets 7 + 4 + c, ports 11 and 12. For
// the stereo gate, which has no side-chain, channel 0 would give 11, already one past its last
// port.
inline uint32_t sideChainIn(const PluginInfo& p, int c) {
    return p.controlCount + uint32_t(2 * p.channels + c);
}
inline uint32_t portCount(const PluginInfo& p) {
    // Each audio group has one port per channel, and the side-chain adds a third group. The stereo
    // ducker has 7 + 3 * 2 = 13 ports, the stereo gate 7 + 2 * 2 = 11. A further group of audio
    // ports must be counted here too.
    return p.controlCount + uint32_t((p.sideChain ? 3 : 2) * p.channels);
}

} // namespace vtlv2
