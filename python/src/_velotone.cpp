// The velotone extension: numpy arrays in, the library's exported C functions, arrays and results
// out. Every library call runs with the GIL released and under the handle's own lock, so handles
// in different threads run in parallel and one handle is never used by two threads at once.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "velotone/velotone.h"

namespace py = pybind11;

namespace {

using F32 = py::array_t<float, py::array::c_style>;
using F32Cast = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Default upper limit of checkRate, in Hz, and the limit for the resampler's target rate.
// TimeStretch passes a lower one of its own.
constexpr int64_t kMaxRate = 768000;
// Frame counts are 64-bit here, but the library calls take 32-bit counts, so long input is cut
// into pieces of this size before the count is narrowed. toAudio uses the same number for samples
// instead of frames.
constexpr int64_t kChunk = 1 << 20; // frames per library call where a family takes any count

// ---- messages and checks ----

std::string num(double v) {
    // "%g" keeps six significant digits, which suits messages but not exact values: 0.1 prints as
    // "0.1" and 768000 in full, while 16777216 prints as "1.67772e+07".
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Building this exception touches no Python state; pybind11 turns it into ValueError after the
// stack has unwound and the GIL is held again. That is why it can also be called inside
// Handle::run, where the GIL is released.
[[noreturn]] void fail(const std::string& message) {
    throw py::value_error(message);
}

// The test is written as "not inside" so that NaN, which fails both comparisons, is refused as
// well. The value comes back unchanged, so a check can sit inside an expression, as in checkGains.
double checkRange(const char* name, double v, double lo, double hi, const char* unit = "") {
    if (!(v >= lo && v <= hi))
        fail(std::string(name) + " must lie in " + num(lo) + " .. " + num(hi) + unit + ", not " +
             num(v));
    return v;
}

// Takes the count as 64 bits and narrows it after the comparison. A huge value from Python is
// therefore refused with its real number in the message instead of wrapping into the allowed
// range.
int checkChannels(const char* family, int64_t channels, int lo, int hi) {
    if (channels < lo || channels > hi)
        fail(std::string(family) + " takes " + std::to_string(lo) + " to " + std::to_string(hi) +
             " channels, not " + std::to_string(channels));
    return int(channels);
}

// Narrows after the check, like checkChannels. The lower limit differs by family: 1 by default,
// 1000 for the resampler and 4348 for the key detector.
int32_t checkRate(const char* family, int64_t rate, int64_t lo = 1, int64_t hi = kMaxRate) {
    if (rate < lo || rate > hi)
        fail(std::string(family) + ": sample_rate must lie in " + std::to_string(lo) + " .. " +
             std::to_string(hi) + " Hz, not " + std::to_string(rate));
    return int32_t(rate);
}

// ---- arrays ----

// Interleaved float32 frames of an audio argument, with the array that owns them.
struct Audio {
    // Keeps the memory behind `data` alive. The two belong together: whoever points `data` at
    // another buffer must store that buffer's owner here, as separate() does.
    F32 array;
    const float* data = nullptr;
    int64_t frames = 0;
    int channels = 1;
    // Remembers a (frames,) input, so that the result can have the same shape. Such audio counts
    // as one channel everywhere else.
    bool oneD = true;
};

// Zero means an unsupported type and -1 means int8, which has no format code here. This works as
// long as the VT_FORMAT values returned are neither 0 nor -1.
int formatOfInteger(const py::dtype& dt) {
    const char kind = dt.kind();
    const auto size = dt.itemsize();
    if (kind == 'u' && size == 1)
        return VT_FORMAT_UINT8;
    if (kind == 'i' && size == 1)
        return -1; // int8: widened to int16 first
    if (kind == 'i' && size == 2)
        return VT_FORMAT_INT16;
    if (kind == 'i' && size == 4)
        return VT_FORMAT_INT32;
    return 0;
}

// Float arrays are cast to float32 (no copy when already float32 and C-contiguous); int8, uint8,
// int16 and int32 are scaled to +-1.0 by the library's sample-format converter.
Audio toAudio(py::handle obj, const char* what = "audio") {
    py::array a;
    if (py::isinstance<py::array>(obj)) {
        a = py::reinterpret_borrow<py::array>(obj);
    } else {
        // Anything that is not a numpy array, such as a list, goes straight to float32 without
        // integer scaling: [1, 2] becomes 1.0 and 2.0. An int16 array holding the same numbers
        // would be scaled by the converter below.
        a = F32Cast::ensure(obj);
        if (!a)
            fail(std::string(what) + " must be a numpy array of samples");
    }
    if (a.ndim() != 1 && a.ndim() != 2)
        fail(std::string(what) + " must have shape (frames,) or (frames, channels), not " +
             std::to_string(a.ndim()) + " dimensions");
    Audio r;
    r.oneD = a.ndim() == 1;
    r.frames = a.shape(0);
    // A one-dimensional array has no shape(1) to read, so it is taken as one channel. For two
    // dimensions the second is the channel count, and zero is refused because later code divides
    // by it and sizes buffers with it.
    const int64_t channels = r.oneD ? 1 : a.shape(1);
    if (channels < 1)
        fail(std::string(what) + " has no channels (shape (frames, 0))");
    r.channels = int(channels);
    const py::dtype dt = a.dtype();
    const char kind = dt.kind();
    // The kind 'f' also covers other float widths. A float64 array is copied and narrowed here,
    // while a contiguous float32 array is used as it is, so `data` may then point into the
    // caller's own memory.
    if (kind == 'f') {
        r.array = F32Cast::ensure(a);
        if (!r.array)
            throw py::error_already_set();
    } else if (kind == 'i' || kind == 'u') {
        int format = formatOfInteger(dt);
        if (format == 0)
            fail(std::string(what) + " of integer type must be int8, uint8, int16 or int32, not " +
                 std::string(py::str(py::handle(dt))));
        py::module_ np = py::module_::import("numpy");
        py::object src;
        if (format == -1) { // int8 x -> int16 x * 256: the same scale, x / 128
            // Multiplying by 256 maps -128 to -32768 and 127 to 32512, and 32512 / 32768 equals
            // 127 / 128. Both extremes fit in int16, so the multiplication cannot overflow.
            src = np.attr("ascontiguousarray")(a, "<i2").attr("__mul__")(256);
            format = VT_FORMAT_INT16;
        } else {
            // The raw bytes go to the converter, so they must be contiguous and little-endian. An
            // array that is strided or big-endian is copied into that form, and others pass
            // through.
            src = np.attr("ascontiguousarray")(a, dt.attr("newbyteorder")("<"));
        }
        py::buffer_info in = py::reinterpret_borrow<py::array>(src).request();
        // The float array takes the shape of the caller's array, so it is one- or two-dimensional
        // just like the input.
        std::vector<py::ssize_t> shape(a.shape(), a.shape() + a.ndim());
        r.array = F32(shape);
        float* dst = r.array.mutable_data();
        // Counts samples, not frames: the converter sees one flat run of numbers and knows nothing
        // of channels. 1000 stereo frames make 2000 samples.
        const int64_t total = r.frames * r.channels;
        const int64_t bytes = int64_t(in.itemsize);
        // Declared after `in` and `src`, so it is destroyed before them and the GIL is held again
        // when those Python objects are released. Keep this order if locals are added.
        py::gil_scoped_release nogil;
        for (int64_t i = 0; i < total; i += kChunk) {
            const int64_t n = std::min(kChunk, total - i);
            // The source advances in bytes and the destination in floats, so the offset i is
            // scaled by the item size on the source side alone.
            convertToFloat(static_cast<const char*>(in.ptr) + i * bytes, dst + i, format,
                           int32_t(n));
        }
    } else {
        fail(std::string(what) + " must hold float or integer samples, not " +
             std::string(py::str(py::handle(dt))));
    }
    // Read once the final array is in place, since the branches above create different ones. For
    // empty audio the pointer must not be read through; the loops over `frames` then do nothing.
    r.data = r.array.data();
    return r;
}

// The result is one-dimensional if the input was and there is one channel. A mono input mixed to
// stereo therefore gets shape (frames, 2). The contents are uninitialised, so the caller has to
// write every frame or return a shortened view.
F32 newAudio(int64_t frames, int channels, bool oneD) {
    if (oneD && channels == 1)
        return F32(std::vector<py::ssize_t>{py::ssize_t(frames)});
    return F32(std::vector<py::ssize_t>{py::ssize_t(frames), py::ssize_t(channels)});
}

// The array a result goes to: a new one, or the caller's `out` after checking it.
F32 outputFor(const py::object& out, int64_t frames, int channels, bool oneD) {
    if (out.is_none())
        return newAudio(frames, channels, oneD);
    const std::string want = "(" + std::to_string(frames) +
                             (oneD && channels == 1 ? "," : ", " + std::to_string(channels)) + ")";
    // Accepts `out` without converting it. A cast would make a new array, the result would land
    // there, and the caller's own array would stay untouched.
    if (!py::isinstance<F32>(out))
        fail("out must be a C-contiguous float32 array of shape " + want);
    F32 o = py::reinterpret_borrow<F32>(out);
    // A one-channel result may go to (frames,) or (frames, 1), whichever shape the input had. With
    // more channels only the exact two-dimensional shape passes.
    const bool shapeOk = o.ndim() == 2 ? (o.shape(0) == frames && o.shape(1) == channels)
                                       : (o.ndim() == 1 && channels == 1 && o.shape(0) == frames);
    if (!shapeOk)
        fail("out must have shape " + want);
    // Refuses a read-only array here with a ValueError that names the argument, before the callers
    // ask for its mutable data.
    if (!o.writeable())
        fail("out must be writable");
    return o;
}

// Input that overlaps the output without being the same buffer is copied first.
void separate(Audio& in, F32& out) {
    const auto* a = reinterpret_cast<const char*>(in.data);
    const auto* b = reinterpret_cast<const char*>(out.data());
    const size_t n = size_t(in.frames) * size_t(in.channels) * sizeof(float);
    // Equal start addresses mean in-place processing and are left alone, as are ranges that do not
    // touch. A shifted overlap such as x[:-1] into x[1:] is copied, because writing a frame would
    // change input that is read later.
    if (n == 0 || a == b || a + n <= b || b + n <= a)
        return;
    // The copy is flat and loses the shape of the original. The callers read the data pointer,
    // frame count and channel count afterwards, which stay valid.
    F32 copy(std::vector<py::ssize_t>{py::ssize_t(in.frames * in.channels)});
    std::memcpy(copy.mutable_data(), in.data, n);
    in.array = copy;
    in.data = copy.data();
}

// Large output buffers freed by numpy are kept for the next result (at most kKeep bytes): a
// fresh buffer of a few megabytes costs a page fault per 4 KiB, more than some calls take.
class BufferCache {
  public:
    // Blocks under 1 MiB bypass the cache. At most 64 MiB are held in total, and give() also stops
    // at eight blocks.
    static constexpr size_t kLarge = size_t(1) << 20, kKeep = size_t(64) << 20;
    static void* take(size_t bytes) {
        if (bytes >= kLarge) {
            std::lock_guard<std::mutex> lock(mutex());
            auto& held = blocks();
            // Takes the first held block that is big enough but at most twice the request, so
            // small results do not pin large memory. A request of 3 MiB accepts a block of 5 MiB
            // but not one of 7 MiB.
            for (size_t i = 0; i < held.size(); ++i)
                if (held[i].second >= bytes && held[i].second <= 2 * bytes) {
                    void* p = held[i].first;
                    kept() -= held[i].second;
                    // Records the block's true size, not the size asked for. When it comes back,
                    // give() then counts it correctly and can match it to a larger request.
                    sizes()[p] = held[i].second;
                    held.erase(held.begin() + long(i));
                    return p;
                }
        }
        void* p = std::malloc(bytes);
        if (!p)
            throw std::bad_alloc();
        // Small blocks get no entry, and that is how give() knows to free them directly. The table
        // therefore holds the large blocks now in use.
        if (bytes >= kLarge) {
            std::lock_guard<std::mutex> lock(mutex());
            sizes()[p] = bytes;
        }
        return p;
    }
    static void give(void* p) {
        if (!p)
            return;
        {
            std::lock_guard<std::mutex> lock(mutex());
            auto it = sizes().find(p);
            if (it != sizes().end()) {
                const size_t n = it->second;
                // The entry goes before the block is held or freed. A stale one would give a later
                // small allocation at the same address a false size.
                sizes().erase(it);
                // Room is checked with this block included, so a block above 64 MiB goes straight
                // back to the system. The count of eight also bounds the search in take().
                if (kept() + n <= kKeep && blocks().size() < 8) {
                    blocks().emplace_back(p, n);
                    kept() += n;
                    return;
                }
            }
        }
        // Reached after the lock's scope has ended, so freeing a large block does not hold up
        // other threads. It serves small blocks and those for which the cache has no room.
        std::free(p);
    }

  private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::pair<void*, size_t>>& blocks() {
        static auto* b = new std::vector<std::pair<void*, size_t>>(); // never freed: outlives numpy
        return *b;
    }
    static std::map<void*, size_t>& sizes() {
        static auto* m = new std::map<void*, size_t>();
        return *m;
    }
    static size_t& kept() {
        // Bytes now held in blocks(), changed under the same mutex. take() subtracts what give()
        // added, so the two must use the same recorded size.
        static size_t n = 0;
        return n;
    }
};

// Output of unknown length, grown without the GIL and handed to numpy without a copy.
class Sink {
  public:
    explicit Sink(int channels, size_t frames = 0) : channels_(size_t(channels)) {
        // A size of 0 still allocates: reserve() provides at least 1024 frames. A good estimate
        // from the caller avoids the copy that comes with growing.
        reserve(frames);
    }
    // Starts in a numpy array made with the GIL held (fresh pages come from numpy's allocator);
    // only an output longer than it moves to a buffer of its own.
    Sink(int channels, F32 initial)
        : channels_(size_t(channels)), initial_(std::move(initial)), data_(initial_.mutable_data()),
          capacity_(size_t(initial_.shape(0))), external_(true) {}
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    // After array() has handed the buffer over, data_ is null and there is nothing to give back. A
    // buffer inside the numpy array initial_ is released by that array instead.
    ~Sink() {
        if (!external_)
            BufferCache::give(data_);
    }
    // Room for `frames` more frames at the end.
    float* room(size_t frames) {
        // The pointer is valid until the next call that may grow the buffer, so ask again for each
        // library call. Frames written there count after add() and are lost if the buffer grows
        // before that.
        reserve(size_ + frames);
        return data_ + size_ * channels_;
    }
    // Commits frames already written into the space from room(). The count must not exceed what
    // was asked for there, since nothing is checked here.
    void add(size_t frames) { size_ += frames; }
    void append(const float* x, size_t frames) {
        std::memcpy(room(frames), x, frames * channels_ * sizeof(float));
        add(frames);
    }
    size_t frames() const { return size_; }
    void truncate(size_t frames) { size_ = std::min(size_, frames); }
    void dropFront(size_t frames) {
        frames = std::min(frames, size_);
        if (frames == 0)
            return;
        // The source and target ranges overlap whenever fewer than half the frames are dropped, so
        // memmove is needed.
        std::memmove(data_, data_ + frames * channels_,
                     (size_ - frames) * channels_ * sizeof(float));
        size_ -= frames;
    }
    F32 array(bool oneD) {
        if (external_) {
            // The slice is a view that shares the array's memory and keeps it alive, so the unused
            // frames at the end cost no copy.
            F32 view =
                initial_.attr("__getitem__")(py::slice(0, py::ssize_t(size_), 1)).cast<F32>();
            return oneD && channels_ == 1 ? view.attr("reshape")(-1).cast<F32>() : view;
        }
        // A capsule cannot hold a null pointer, so an empty sink gets a one-float buffer. After
        // this the sink has no buffer and must not be written again.
        float* p = data_ ? data_ : static_cast<float*>(allocate(sizeof(float)));
        data_ = nullptr;
        // The capsule becomes the array's base object. When numpy drops the last reference, the
        // buffer goes back to the cache, not directly to free.
        py::capsule owner(p, [](void* q) { BufferCache::give(q); });
        std::vector<py::ssize_t> shape{py::ssize_t(size_)};
        if (!(oneD && channels_ == 1))
            shape.push_back(py::ssize_t(channels_));
        return F32(shape, p, owner);
    }

  private:
    void reserve(size_t frames) {
        if (frames <= capacity_ && data_)
            return;
        // Grows to the request or to double the old size, whichever is larger, so repeated small
        // appends copy little. From 1024 frames, a total of 5120 gives 5120, and the next growth
        // gives at least 10240.
        const size_t cap = std::max<size_t>({frames, capacity_ * 2, 1024});
        auto* p = static_cast<float*>(allocate(cap * channels_ * sizeof(float)));
        // Copies the committed frames only. The old buffer is given up after the copy and only if
        // the sink owns it, not when it belongs to initial_.
        if (size_ > 0)
            std::memcpy(p, data_, size_ * channels_ * sizeof(float));
        if (!external_)
            BufferCache::give(data_);
        external_ = false;
        data_ = p;
        capacity_ = cap;
    }
    static void* allocate(size_t bytes) { return BufferCache::take(bytes); }

    // Counts and capacities in this class are in frames; this factor turns them into floats.
    size_t channels_;
    F32 initial_;
    float* data_ = nullptr;
    size_t capacity_ = 0;
    bool external_ = false;
    size_t size_ = 0;
};

// A streaming object has its channel count fixed by its library handle, so a different block would
// be read with the wrong stride. A one-dimensional block counts as one channel.
void requireChannels(const Audio& a, int channels, const char* family) {
    if (a.channels != channels)
        fail(std::string(family) + " was made for " + std::to_string(channels) +
             " channels; the block has " + std::to_string(a.channels));
}

py::object resultType(const char* name) {
    // Looks the type up at call time. Python keeps imported modules, so a repeat costs a
    // dictionary lookup, but the GIL must be held.
    return py::module_::import("velotone._results").attr(name);
}

// ---- handles ----

// Owns one or more library handles. run() releases the GIL and takes the lock; a closed handle
// raises ValueError, and a call from inside the object's own callback raises RuntimeError.
class Handle {
  public:
    explicit Handle(const char* family) : family_(family) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // Does not release anything: by now the derived part is gone and release() could not reach it.
    // Every derived class therefore calls its own release() in its destructor, and a new one must
    // do so too.
    virtual ~Handle() = default;

    bool closed() const { return closed_.load(); }
    void close() {
        // Comes before the lock because the mutex is not recursive: a close() from inside the
        // source callback would wait for a lock that its own thread holds.
        checkReentry();
        // The GIL is given up before waiting. The thread that holds the lock may be in a source
        // callback that needs the GIL, and neither could go on otherwise.
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(mutex_);
        // A second close() does nothing. The flag is set after release(), still under the lock, so
        // a waiting run() finds it set once it gets in.
        if (!closed_) {
            release();
            closed_ = true;
        }
    }

    void checkOpen() const {
        if (closed_)
            fail(std::string(family_) + " is closed");
    }

  protected:
    // Runs under the lock from close() and again from the destructor, so it has to leave its
    // object in a state where a second call finds nothing to free. The overrides do this by
    // nulling their pointers.
    virtual void release() = 0;

    void checkReentry() const {
        // Compares the running call's thread with this one. Other threads pass and wait for the
        // lock; the same thread can only get here from a callback within its own call.
        if (owner_.load() == std::this_thread::get_id())
            throw std::runtime_error(std::string(family_) +
                                     " cannot be used from inside its own callback");
    }
    template <class F> auto run(F&& f) {
        // The first test gives a quick error while the GIL is still held. The order after it
        // matters: the reentry test must precede the lock, and the GIL must be released before
        // waiting.
        checkOpen();
        checkReentry();
        // From here until the return, f runs without the GIL. It may use raw pointers and library
        // handles but must not create, copy or drop Python objects, so callers fetch data pointers
        // beforehand.
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(mutex_);
        // Tested again because another thread may have closed the object while this one waited.
        // Without it f would run on a released handle.
        checkOpen();
        // Publishes this thread as the lock's owner and withdraws it even if f throws. Declared
        // after the lock, it is destroyed first, so the id is gone before another thread can get
        // in.
        struct Owner {
            std::atomic<std::thread::id>& o;
            explicit Owner(std::atomic<std::thread::id>& x) : o(x) {
                o = std::this_thread::get_id();
            }
            ~Owner() { o = std::thread::id(); }
        } owner(owner_);
        return f();
    }
    // Settings and queries go through run too: waiting for the lock while holding the GIL
    // would deadlock against a TensionDSP callback that waits for the GIL.
    template <class F> auto locked(F&& f) { return run(std::forward<F>(f)); }

    // The pointer is kept, not the text, so it has to outlive the object. The classes here pass
    // string literals.
    const char* family_;

  private:
    std::mutex mutex_;
    // A default-constructed id equals that of no running thread, so checkReentry passes while no
    // call is under way.
    std::atomic<std::thread::id> owner_{};
    std::atomic<bool> closed_{false};
};

template <class T> void bindHandle(py::class_<T>& c) {
    c.def("close", &T::close, "Releases the library object; further use raises ValueError.")
        .def_property_readonly("closed", &T::closed, "True once close() was called.")
        .def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__",
            [](T& self, py::args) {
                // The false result tells Python not to swallow an exception raised in the with
                // body; it goes on after the object is closed.
                self.close();
                return false;
            },
            "Closes the object.");
}

// ---- Limiter ----

struct LimiterParams {
    float ceilingDb = 0.0f, thresholdDb = 0.0f, releaseMs = 25.0f;
};

void checkLimiter(const LimiterParams& p) {
    checkRange("ceiling_db", p.ceilingDb, -60, 12, " dB");
    checkRange("threshold_db", p.thresholdDb, -60, 12, " dB");
    checkRange("release_ms", p.releaseMs, 0.1, 10000, " ms");
}

VtLimiter* newLimiter(int64_t rate, int64_t channels, const LimiterParams& p) {
    // The checks run before the library object exists, so a refused setting leaves nothing to
    // free. The one-shot function and the class share this path and therefore the same limits.
    checkChannels("Limiter", channels, 1, 8);
    checkRate("Limiter", rate);
    checkLimiter(p);
    VtLimiter* h = NewLimiter(uint32_t(rate), int32_t(channels));
    if (!h)
        throw std::bad_alloc();
    Limiter_setparam(h, VT_LIMITER_RELEASE_MS, p.releaseMs);
    Limiter_setparam(h, VT_LIMITER_CEILING_DB, p.ceilingDb);
    Limiter_setparam(h, VT_LIMITER_THRESHOLD_DB, p.thresholdDb);
    return h;
}

void limiterRun(VtLimiter* h, const float* in, float* out, int64_t frames, int channels) {
    // The handle carries its state from one piece to the next, so the split does not restart the
    // limiter. Offsets are in samples, hence the factor channels.
    for (int64_t i = 0; i < frames; i += kChunk) {
        const int64_t n = std::min(kChunk, frames - i);
        Limiter_process(h, in + i * channels, out + i * channels, uint32_t(n));
    }
}

class Limiter : public Handle {
  public:
    Limiter(int64_t rate, int64_t channels, float ceilingDb, float thresholdDb, float releaseMs)
        : Handle("Limiter"), channels_(int(channels)), p_{ceilingDb, thresholdDb, releaseMs} {
        // Validation happens in newLimiter. If it throws, the object was never complete, so its
        // destructor does not run, and no handle has been stored yet.
        h_ = newLimiter(rate, channels, p_);
    }
    ~Limiter() override { release(); }

    F32 process(py::handle block, py::object out) {
        // Conversion, shape checks and the fetch of the output pointer need the GIL, so they come
        // before run(). The lambda then works on plain pointers, and `in` and `o` keep the memory
        // alive until it returns.
        Audio in = toAudio(block, "block");
        requireChannels(in, channels_, family_);
        F32 o = outputFor(out, in.frames, channels_, in.oneD);
        separate(in, o);
        float* dst = o.mutable_data();
        run([&] { limiterRun(h_, in.data, dst, in.frames, channels_); });
        return o;
    }
    // Feeds as many zero frames as the delay is long, which pushes the held audio out. The result
    // is 480 frames of two-dimensional shape, and the delay line is left holding silence.
    F32 flush() {
        const int64_t n = VT_LIMITER_DELAY_FRAMES;
        std::vector<float> zeros(size_t(n) * channels_, 0.0f);
        F32 o = newAudio(n, channels_, false);
        float* dst = o.mutable_data();
        run([&] { Limiter_process(h_, zeros.data(), dst, uint32_t(n)); });
        return o;
    }
    void reset() {
        run([&] { Limiter_reset(h_); });
    }
    float meter(int slot) {
        return run([&] { return Limiter_getparam(h_, slot); });
    }
    // Checks the value, applies it, then stores it. A refused value or a closed object throws
    // before the store, so the property still shows the setting that is in force.
    void set(int slot, float v, float& field, const char* name, double lo, double hi,
             const char* unit) {
        checkRange(name, v, lo, hi, unit);
        locked([&] { Limiter_setparam(h_, slot, v); });
        field = v;
    }

    int channels_;
    LimiterParams p_;

  protected:
    void release() override {
        DeleteLimiter(h_);
        h_ = nullptr;
    }

  private:
    VtLimiter* h_ = nullptr;
};

// Runs a block processor over the input and then `latency` frames of silence, dropping the
// first `latency` output frames: the output lines up with the input and keeps its length.
template <class Step>
void alignedRun(const float* in, float* out, int64_t frames, int channels, int64_t latency,
                int64_t block, Step&& step) {
    // `step` must give exactly n frames for n frames in. With 5000 frames, latency 480 and block
    // 4096, the first call yields 3616 kept frames, the second 904 and the silent tail 480, which
    // makes 5000 again.
    std::vector<float> tmp(size_t(2 * block) * channels); // input block, then output block
    int64_t produced = 0;                                 // output frames so far, before dropping
    auto emit = [&](const float* x, int64_t n) {
        // Number of frames in this piece that still belong to the delay. If the latency exceeds
        // the block, whole blocks are skipped until `produced` has caught up.
        const int64_t skip = std::clamp<int64_t>(latency - produced, 0, n);
        if (n > skip)
            std::memcpy(out + (produced + skip - latency) * channels, x + skip * channels,
                        size_t(n - skip) * channels * sizeof(float));
        // Counts dropped frames too, since the write position is `produced` less the latency. It
        // therefore stays at or behind the input already copied to tmp, which lets `in` and `out`
        // be the same buffer.
        produced += n;
    };
    for (int64_t i = 0; i < frames; i += block) {
        const int64_t n = std::min(block, frames - i);
        // The step works on a copy, so a processor that overwrites its input, as the compressor
        // does with look-ahead, leaves the caller's array unchanged.
        std::memcpy(tmp.data(), in + i * channels, size_t(n) * channels * sizeof(float));
        step(tmp.data(), tmp.data() + size_t(block) * channels, n);
        emit(tmp.data() + size_t(block) * channels, n);
    }
    // Feeds exactly `latency` frames of silence, so output before dropping is frames + latency.
    // With a latency of 0 the loop does not run and nothing is dropped.
    for (int64_t left = latency; left > 0;) {
        const int64_t n = std::min(left, block);
        std::memset(tmp.data(), 0, size_t(n) * channels * sizeof(float));
        step(tmp.data(), tmp.data() + size_t(block) * channels, n);
        emit(tmp.data() + size_t(block) * channels, n);
        left -= n;
    }
}

F32 limitOnce(py::handle audio, int64_t rate, float ceilingDb, float thresholdDb, float releaseMs,
              py::object out) {
    Audio in = toAudio(audio);
    LimiterParams p{ceilingDb, thresholdDb, releaseMs};
    VtLimiter* h = newLimiter(rate, in.channels, p);
    // Takes ownership at once, so an error from the output checks below still deletes the handle.
    std::unique_ptr<VtLimiter, void (*)(VtLimiter*)> guard(h, DeleteLimiter);
    F32 o = outputFor(out, in.frames, in.channels, in.oneD);
    float* dst = o.mutable_data();
    separate(in, o);
    py::gil_scoped_release nogil;
    alignedRun(in.data, dst, in.frames, in.channels, VT_LIMITER_DELAY_FRAMES, 4096,
               [&](float* x, float* y, int64_t n) { Limiter_process(h, x, y, uint32_t(n)); });
    return o;
}

// ---- NoiseGate ----

struct GateParams {
    // The order of these members matters: the bindings fill the struct by position, so a new
    // member in the middle would shift the values without a compile error wherever the types still
    // fit.
    float thresholdDb = -60, attackMs = 50, releaseMs = 100, rangeDb = -50, outputGainDb = 0;
    bool invert = false;
};

void checkGate(const GateParams& p) {
    checkRange("threshold_db", p.thresholdDb, -120, 0, " dB");
    checkRange("attack_ms", p.attackMs, 0.1, 10000, " ms");
    checkRange("release_ms", p.releaseMs, 0.1, 10000, " ms");
    checkRange("range_db", p.rangeDb, -50, 0, " dB");
    checkRange("output_gain_db", p.outputGainDb, -60, 24, " dB");
}

VtNGate* newGate(int64_t rate, int64_t channels, const GateParams& p) {
    // As in newLimiter, validation comes first and the handle is made only for accepted settings.
    // The settings are then sent one by one, the flag as 1.0 or 0.0 because the parameter call
    // takes floats.
    checkChannels("NoiseGate", channels, 1, 8);
    checkRate("NoiseGate", rate);
    checkGate(p);
    VtNGate* h = NewNGate(uint32_t(rate), int32_t(channels));
    if (!h)
        throw std::bad_alloc();
    NGate_setparam(h, VT_NGATE_ATTACK_MS, p.attackMs);
    NGate_setparam(h, VT_NGATE_RELEASE_MS, p.releaseMs);
    NGate_setparam(h, VT_NGATE_THRESHOLD_DB, p.thresholdDb);
    NGate_setparam(h, VT_NGATE_OUTPUT_GAIN_DB, p.outputGainDb);
    NGate_setparam(h, VT_NGATE_RANGE_DB, p.rangeDb);
    NGate_setparam(h, VT_NGATE_INVERT, p.invert ? 1.0f : 0.0f);
    return h;
}

class NoiseGate : public Handle {
  public:
    NoiseGate(int64_t rate, int64_t channels, GateParams p)
        : Handle("NoiseGate"), channels_(int(channels)), p_(p) {
        h_ = newGate(rate, channels, p_);
    }
    ~NoiseGate() override { release(); }
    F32 process(py::handle block, py::object out) {
        Audio in = toAudio(block, "block");
        requireChannels(in, channels_, family_);
        F32 o = outputFor(out, in.frames, channels_, in.oneD);
        separate(in, o);
        float* dst = o.mutable_data();
        run([&] {
            // Blocks up to 1048576 frames reach the library as one call. The caller's block size
            // therefore affects the result, as the level is measured from the start of each call.
            for (int64_t i = 0; i < in.frames; i += kChunk)
                NGate_process(h_, in.data + i * channels_, dst + i * channels_,
                              uint32_t(std::min(kChunk, in.frames - i)));
        });
        return o;
    }
    void reset() {
        run([&] { NGate_reset(h_); });
    }
    // Applies a value only. The range check and the copy in p_ are left to the property setters in
    // the module section, so a direct caller has to do both.
    void set(int slot, float v) {
        locked([&] { NGate_setparam(h_, slot, v); });
    }
    int channels_;
    GateParams p_;

  protected:
    void release() override {
        DeleteNGate(h_);
        h_ = nullptr;
    }

  private:
    VtNGate* h_ = nullptr;
};

F32 gateOnce(py::handle audio, int64_t rate, GateParams p, py::object out) {
    Audio in = toAudio(audio);
    VtNGate* h = newGate(rate, in.channels, p);
    std::unique_ptr<VtNGate, void (*)(VtNGate*)> guard(h, DeleteNGate);
    F32 o = outputFor(out, in.frames, in.channels, in.oneD);
    separate(in, o);
    float* dst = o.mutable_data();
    const int C = in.channels;
    py::gil_scoped_release nogil;
    // Short blocks: the gate measures its level from the start of each call.
    for (int64_t i = 0; i < in.frames; i += 256)
        NGate_process(h, in.data + i * C, dst + i * C,
                      uint32_t(std::min<int64_t>(256, in.frames - i)));
    return o;
}

// ---- Compressor ----

struct CompressorParams {
    float thresholdDb = -10, ratio = 5, kneeDb = 0, attackMs = 30, releaseMs = 150, makeupDb = 0;
    bool lookahead = false;
};

void checkCompressor(const CompressorParams& p) {
    checkRange("threshold_db", p.thresholdDb, -80, 0, " dB");
    checkRange("ratio", p.ratio, 1, 100);
    checkRange("knee_db", p.kneeDb, 0, 40, " dB");
    checkRange("attack_ms", p.attackMs, 0.01, 5000, " ms");
    checkRange("release_ms", p.releaseMs, 1, 10000, " ms");
    checkRange("makeup_db", p.makeupDb, -24, 48, " dB");
}

void applyCompressor(VtLACompressor* h, const CompressorParams& p) {
    // Sends the whole set whichever value changed. Creation and later changes thus share one path,
    // and a new parameter needs adding in one place.
    LACompressor_setparam(h, VT_LACOMPRESSOR_THRESHOLD_DB, p.thresholdDb);
    LACompressor_setparam(h, VT_LACOMPRESSOR_KNEE_DB, p.kneeDb);
    LACompressor_setparam(h, VT_LACOMPRESSOR_ATTACK_MS, p.attackMs);
    LACompressor_setparam(h, VT_LACOMPRESSOR_RELEASE_MS, p.releaseMs);
    LACompressor_setparam(h, VT_LACOMPRESSOR_RATIO, p.ratio);
    LACompressor_setparam(h, VT_LACOMPRESSOR_MAKEUP_DB, p.makeupDb);
    LACompressor_setparam(h, VT_LACOMPRESSOR_LOOKAHEAD, p.lookahead ? 1.0f : 0.0f);
}

VtLACompressor* newCompressor(int64_t rate, int64_t channels, int64_t maxBlock,
                              const CompressorParams& p) {
    // The compressor allows 64 channels where the limiter and the gate stop at 8. max_block is
    // range-checked before it is narrowed to 32 bits for the library.
    checkChannels("Compressor", channels, 1, 64);
    checkRate("Compressor", rate);
    checkRange("max_block", double(maxBlock), 1, 1 << 24, " frames");
    checkCompressor(p);
    VtLACompressor* h = NewLACompressor(int32_t(rate), int32_t(channels), int32_t(maxBlock));
    if (!h)
        throw std::bad_alloc();
    applyCompressor(h, p);
    return h;
}

class Compressor : public Handle {
  public:
    Compressor(int64_t rate, int64_t channels, int64_t maxBlock, CompressorParams p)
        : Handle("Compressor"), channels_(int(channels)), p_(p) {
        h_ = newCompressor(rate, channels, maxBlock, p_);
    }
    ~Compressor() override { release(); }
    // The look-ahead path overwrites its input, so the block is copied to the output first.
    F32 process(py::handle block, py::object out) {
        Audio in = toAudio(block, "block");
        requireChannels(in, channels_, family_);
        F32 o = outputFor(out, in.frames, channels_, in.oneD);
        float* dst = o.mutable_data();
        run([&] {
            // memmove copes with any overlap between block and output, so no separate() is needed
            // here. After the copy the library gets the same pointer for input and output.
            if (dst != in.data)
                std::memmove(dst, in.data, size_t(in.frames) * channels_ * sizeof(float));
            for (int64_t i = 0; i < in.frames; i += kChunk)
                LACompressor_process(h_, dst + i * channels_, dst + i * channels_,
                                     int32_t(std::min(kChunk, in.frames - i)));
        });
        return o;
    }
    F32 flush() {
        // Asks for the delay in a locked call of its own before the array is made, because arrays
        // need the GIL. Without look-ahead the count is 0 and an empty block comes back.
        const int64_t n = latency();
        F32 o = newAudio(n, channels_, false);
        float* dst = o.mutable_data();
        run([&] {
            std::memset(dst, 0, size_t(n) * channels_ * sizeof(float));
            if (n > 0)
                LACompressor_process(h_, dst, dst, int32_t(n));
        });
        return o;
    }
    void reset() {
        run([&] { LACompressor_reset(h_); });
    }
    int latency() {
        return locked([&] { return int(LACompressor_getdelay(h_)); });
    }
    double curve(float levelDb) {
        // Infinite levels pass, and only NaN is refused, since no point on the curve belongs to
        // it.
        if (std::isnan(levelDb))
            fail("level_db must be a number, not nan");
        return locked([&] { return LACompressor_getsample(h_, levelDb); });
    }
    void apply() {
        // Checks the stored settings before any of them reach the library. A property setter
        // writes its field first and puts the old value back if this throws.
        checkCompressor(p_);
        locked([&] { applyCompressor(h_, p_); });
    }
    int channels_;
    CompressorParams p_;

  protected:
    void release() override {
        DeleteLACompressor(h_);
        h_ = nullptr;
    }

  private:
    VtLACompressor* h_ = nullptr;
};

F32 compressOnce(py::handle audio, int64_t rate, CompressorParams p, py::object out) {
    Audio in = toAudio(audio);
    const int64_t block = 4096;
    VtLACompressor* h = newCompressor(rate, in.channels, block, p);
    std::unique_ptr<VtLACompressor, void (*)(VtLACompressor*)> guard(h, DeleteLACompressor);
    F32 o = outputFor(out, in.frames, in.channels, in.oneD);
    separate(in, o);
    float* dst = o.mutable_data();
    py::gil_scoped_release nogil;
    // The delay is read after the settings were applied, so it is 0 with look-ahead off and
    // alignedRun adds no silent tail. The separate input and output halves of its buffer suit the
    // path that overwrites its input.
    alignedRun(in.data, dst, in.frames, in.channels, LACompressor_getdelay(h), block,
               [&](float* x, float* y, int64_t n) { LACompressor_process(h, x, y, int32_t(n)); });
    return o;
}

// ---- EQ ----

std::vector<float> checkGains(const std::vector<double>& gains) {
    // Refuses too many values but accepts fewer: the remaining bands stay at 0 dB. An empty list
    // therefore means a flat equalizer.
    if (gains.size() > VT_EQ_BAND_COUNT)
        fail("gains_db has " + std::to_string(gains.size()) +
             " values; the equalizer has 31 bands");
    std::vector<float> g(VT_EQ_BAND_COUNT, 0.0f);
    for (size_t k = 0; k < gains.size(); ++k) {
        const std::string name = "gain of band " + std::to_string(k);
        g[k] = float(checkRange(name.c_str(), gains[k], -30, 30, " dB"));
    }
    return g;
}

VtEQ* newEq(int64_t rate, int64_t channels, const std::vector<float>& gains, float outputDb) {
    // The gains are expected to come from checkGains, which ranges them and pads them to
    // VT_EQ_BAND_COUNT entries; the loop below reads that many without looking at the size.
    checkChannels("EQ", channels, 1, VT_EQ_MAX_CHANNELS);
    checkRate("EQ", rate);
    checkRange("output_gain_db", outputDb, -40, 40, " dB");
    VtEQ* h = NewEQ(uint32_t(rate), int32_t(channels));
    if (!h)
        throw std::bad_alloc();
    for (int k = 0; k < VT_EQ_BAND_COUNT; ++k)
        EQ_setparam(h, VT_EQ_BAND_FIRST + k, gains[k]);
    EQ_setparam(h, VT_EQ_OUTPUT_GAIN_DB, outputDb);
    return h;
}

void eqRun(VtEQ* h, const float* in, float* out, int64_t frames, int channels, int64_t block) {
    // The filter state stays in the handle, so the pieces join without a gap. The class passes
    // large pieces and the one-shot function passes 4096 frames.
    for (int64_t i = 0; i < frames; i += block)
        EQ_process(h, in + i * channels, out + i * channels, uint32_t(std::min(block, frames - i)));
}

class EQ : public Handle {
  public:
    EQ(int64_t rate, int64_t channels, const std::vector<double>& gains, float outputDb)
        : Handle("EQ"), rate_(rate), channels_(int(channels)), gains_(checkGains(gains)),
          outputDb_(outputDb) {
        h_ = newEq(rate, channels, gains_, outputDb_);
    }
    ~EQ() override { release(); }
    F32 process(py::handle block, py::object out) {
        Audio in = toAudio(block, "block");
        requireChannels(in, channels_, family_);
        F32 o = outputFor(out, in.frames, channels_, in.oneD);
        float* dst = o.mutable_data();
        run([&] { eqRun(h_, in.data, dst, in.frames, channels_, kChunk); });
        return o;
    }
    // The family has no reset: a new object with the same settings starts from silence.
    void reset() {
        run([&] {
            // The new handle is made before the old one is deleted. If that fails, the exception
            // leaves h_ and its state as they were.
            VtEQ* fresh = newEq(rate_, channels_, gains_, outputDb_);
            DeleteEQ(h_);
            h_ = fresh;
        });
    }
    // Replaces the full set: bands not given return to 0 dB rather than keeping their old gain.
    // gains_ is stored after the library call, so reset() rebuilds with settings that were really
    // applied.
    void setGains(const std::vector<double>& gains) {
        std::vector<float> g = checkGains(gains);
        locked([&] {
            for (int k = 0; k < VT_EQ_BAND_COUNT; ++k)
                EQ_setparam(h_, VT_EQ_BAND_FIRST + k, g[k]);
        });
        gains_ = g;
    }
    // Keeps outputDb_ in step with the library for the same reason: reset() builds the new handle
    // from it.
    void setOutput(float db) {
        checkRange("output_gain_db", db, -40, 40, " dB");
        locked([&] { EQ_setparam(h_, VT_EQ_OUTPUT_GAIN_DB, db); });
        outputDb_ = db;
    }
    int64_t rate_;
    int channels_;
    std::vector<float> gains_;
    float outputDb_;

  protected:
    void release() override {
        DeleteEQ(h_);
        h_ = nullptr;
    }

  private:
    VtEQ* h_ = nullptr;
};

F32 eqOnce(py::handle audio, int64_t rate, const std::vector<double>& gains, float outputDb,
           py::object out) {
    Audio in = toAudio(audio);
    VtEQ* h = newEq(rate, in.channels, checkGains(gains), outputDb);
    std::unique_ptr<VtEQ, void (*)(VtEQ*)> guard(h, DeleteEQ);
    F32 o = outputFor(out, in.frames, in.channels, in.oneD);
    float* dst = o.mutable_data();
    py::gil_scoped_release nogil;
    eqRun(h, in.data, dst, in.frames, in.channels, 4096);
    return o;
}

// ---- Biquad ----

const std::map<std::string, int> kBiquadTypes = {
    {"lowpass", VT_BIQUAD_LOWPASS},    {"highpass", VT_BIQUAD_HIGHPASS},
    {"bandpass", VT_BIQUAD_BANDPASS},  {"notch", VT_BIQUAD_NOTCH},
    {"peaking", VT_BIQUAD_PEAKING},    {"lowshelf", VT_BIQUAD_LOWSHELF},
    {"highshelf", VT_BIQUAD_HIGHSHELF}};

int biquadType(const std::string& name) {
    // A new entry in the table also needs its name added to the message below, which is written
    // out by hand.
    auto it = kBiquadTypes.find(name);
    if (it == kBiquadTypes.end())
        fail("type must be one of lowpass, highpass, bandpass, notch, peaking, lowshelf, "
             "highshelf, not '" +
             name + "'");
    return it->second;
}

struct BiquadSettings {
    int type;
    double frequencyHz, q, gainDb;
};

BiquadSettings checkBiquad(int64_t rate, const std::string& type, double hz, double q,
                           double gainDb) {
    const int t = biquadType(type);
    // Both ends are excluded, so 22050 Hz is refused at a rate of 44100. The negated test catches
    // NaN as well.
    if (!(hz > 0 && hz < double(rate) / 2))
        fail("frequency_hz must lie in 0 .. " + num(double(rate) / 2) +
             " Hz (below half the sample rate, exclusive), not " + num(hz));
    checkRange("q", q, 0.05, 50);
    checkRange("gain_db", gainDb, -48, 48, " dB");
    return {t, hz, q, gainDb};
}

class Biquad : public Handle {
  public:
    Biquad(int64_t rate, int64_t channels, const std::string& type, double hz, double q,
           double gainDb)
        : Handle("Biquad"), rate_(checkRate("Biquad", rate)),
          channels_(checkChannels("Biquad", channels, 1, VT_BIQUAD_MAX_CHANNELS)), type_(type),
          s_(checkBiquad(rate, type, hz, q, gainDb)) {
        // The initialisers above have already checked rate, channels and settings in declaration
        // order, so a bad argument throws before a handle exists.
        h_ = NewBiquad(int32_t(channels));
        if (!h_)
            throw std::bad_alloc();
        // The library takes the frequency as a fraction of the sample rate: 1000 Hz at 48000 Hz is
        // about 0.0208. The object keeps Hz for the properties.
        Biquad_set(h_, s_.type, s_.frequencyHz / double(rate_), s_.q, s_.gainDb);
    }
    ~Biquad() override { release(); }
    void set(const std::string& type, double hz, double q, double gainDb) {
        // Validates the complete new set before anything changes. s_ and type_ follow after the
        // library call, so a refused or failed change leaves all three in agreement.
        BiquadSettings s = checkBiquad(rate_, type, hz, q, gainDb);
        locked([&] { Biquad_set(h_, s.type, s.frequencyHz / double(rate_), s.q, s.gainDb); });
        s_ = s;
        type_ = type;
    }
    F32 process(py::handle block, py::object out) {
        Audio in = toAudio(block, "block");
        requireChannels(in, channels_, family_);
        F32 o = outputFor(out, in.frames, channels_, in.oneD);
        float* dst = o.mutable_data();
        run([&] {
            // The library filters one interleaved buffer in place, so the block is moved to the
            // output first. With the output equal to the input there is nothing to move.
            if (dst != in.data)
                std::memmove(dst, in.data, size_t(in.frames) * channels_ * sizeof(float));
            for (int64_t i = 0; i < in.frames; i += kChunk)
                Biquad_processinterleaved(h_, dst + i * channels_,
                                          int32_t(std::min(kChunk, in.frames - i)));
        });
        return o;
    }
    void reset() {
        run([&] { Biquad_flush(h_); });
    }
    int32_t rate_;
    int channels_;
    std::string type_;
    BiquadSettings s_;

  protected:
    void release() override {
        DeleteBiquad(h_);
        h_ = nullptr;
    }

  private:
    VtBiquad* h_ = nullptr;
};

F32 biquadOnce(py::handle audio, int64_t rate, const std::string& type, double hz, double q,
               double gainDb, py::object out) {
    Audio in = toAudio(audio);
    // The rate is checked before checkBiquad uses it for the upper frequency limit and before it
    // divides the frequency.
    checkRate("biquad", rate);
    checkChannels("biquad", in.channels, 1, VT_BIQUAD_MAX_CHANNELS);
    BiquadSettings s = checkBiquad(rate, type, hz, q, gainDb);
    F32 o = outputFor(out, in.frames, in.channels, in.oneD);
    float* dst = o.mutable_data();
    const int C = in.channels;
    py::gil_scoped_release nogil;
    // Owned by the pointer from the start, so running out of memory or an early exit cannot leak
    // it. It is made after the GIL is released, as it needs no Python.
    std::unique_ptr<VtBiquad, void (*)(VtBiquad*)> h(NewBiquad(C), DeleteBiquad);
    if (!h)
        throw std::bad_alloc();
    Biquad_set(h.get(), s.type, s.frequencyHz / double(rate), s.q, s.gainDb);
    if (dst != in.data)
        std::memmove(dst, in.data, size_t(in.frames) * C * sizeof(float));
    for (int64_t i = 0; i < in.frames; i += 4096)
        Biquad_processinterleaved(h.get(), dst + i * C,
                                  int32_t(std::min<int64_t>(4096, in.frames - i)));
    return o;
}

// ---- Matrix ----

int popcount64(uint64_t m) {
    // One set bit is one channel, so a mask of 0x3F has six. An empty mask gives 0, which the
    // channel checks then refuse.
    return __builtin_popcountll(m);
}

class Matrix : public Handle {
  public:
    // Layouts are channel masks; matrix (out x in gains) replaces the default mix.
    Matrix(uint64_t inLayout, uint64_t outLayout, py::object matrix)
        : Handle("Matrix"), in_(popcount64(inLayout)), out_(popcount64(outLayout)) {
        checkChannels("Matrix input layout", in_, 1, VT_MATRIX_SIZE);
        checkChannels("Matrix output layout", out_, 1, VT_MATRIX_SIZE);
        // A fixed square of VT_MATRIX_SIZE columns, whatever the layouts: gain (o, i) sits at o *
        // VT_MATRIX_SIZE + i. The library is given the same row length, and unused entries stay 0.
        gains_.assign(size_t(VT_MATRIX_SIZE) * VT_MATRIX_SIZE, 0.0);
        if (matrix.is_none()) {
            if (Matrix_getdefaultl(inLayout, outLayout, gains_.data()) != 0)
                fail("no default mixing matrix between these layouts");
        } else {
            // The matrix is cast to double, so a nested list works too. Its shape must match the
            // channel counts of both masks, with rows as outputs; a transposed matrix is refused
            // unless the counts are equal.
            auto m = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(matrix);
            if (!m || m.ndim() != 2 || m.shape(0) != out_ || m.shape(1) != in_)
                fail("matrix must have shape (" + std::to_string(out_) + ", " +
                     std::to_string(in_) + "): a gain per output (row) and input (column)");
            for (int o = 0; o < out_; ++o)
                for (int i = 0; i < in_; ++i) {
                    const double g = m.at(o, i);
                    if (!std::isfinite(g))
                        fail("matrix gains must be finite numbers");
                    gains_[size_t(o) * VT_MATRIX_SIZE + i] = g;
                }
        }
        h_ = NewMatrix(in_, out_, 0, 0, gains_.data(), VT_MATRIX_SIZE);
        if (!h_)
            throw std::bad_alloc();
    }
    ~Matrix() override { release(); }
    F32 process(py::handle block, py::object out) {
        Audio in = toAudio(block, "block");
        requireChannels(in, in_, family_);
        // The output has its own channel count, so a one-dimensional block gives a one-dimensional
        // result only if the target layout has one channel.
        F32 o = outputFor(out, in.frames, out_, in.oneD);
        separate(in, o);
        float* dst = o.mutable_data();
        run([&] {
            for (int64_t i = 0; i < in.frames; i += kChunk)
                Matrix_process(h_, dst + i * out_, in.data + i * in_,
                               int32_t(std::min(kChunk, in.frames - i)));
        });
        return o;
    }
    py::array_t<double> gains() const {
        // Cuts the used out x in corner from the fixed square. gains_ is written in the
        // constructor alone, so reading it takes no lock and works after close().
        py::array_t<double> m(std::vector<py::ssize_t>{out_, in_});
        for (int o = 0; o < out_; ++o)
            for (int i = 0; i < in_; ++i)
                m.mutable_at(o, i) = gains_[size_t(o) * VT_MATRIX_SIZE + i];
        return m;
    }
    int in_, out_;

  protected:
    void release() override {
        DeleteMatrix(h_);
        h_ = nullptr;
    }

  private:
    std::vector<double> gains_;
    VtMatrix* h_ = nullptr;
};

py::array_t<double> defaultMatrix(uint64_t inLayout, uint64_t outLayout) {
    // Uses the same square layout as the class. A nonzero result means that the library has no mix
    // for the pair, and the buffer is not read then.
    std::vector<double> m(size_t(VT_MATRIX_SIZE) * VT_MATRIX_SIZE);
    if (Matrix_getdefaultl(inLayout, outLayout, m.data()) != 0)
        fail("no default mixing matrix between these layouts");
    const int in = popcount64(inLayout), out = popcount64(outLayout);
    py::array_t<double> r(std::vector<py::ssize_t>{out, in});
    for (int o = 0; o < out; ++o)
        for (int i = 0; i < in; ++i)
            r.mutable_at(o, i) = m[size_t(o) * VT_MATRIX_SIZE + i];
    return r;
}

F32 mixOnce(py::handle audio, uint64_t inLayout, uint64_t outLayout) {
    Audio in = toAudio(audio);
    if (popcount64(inLayout) != in.channels)
        fail("from_layout has " + std::to_string(popcount64(inLayout)) +
             " channels; the audio has " + std::to_string(in.channels));
    // A temporary object does the work and goes at the end. The audio is reshaped to two
    // dimensions first, so the result is two-dimensional even for a flat mono input.
    Matrix m(inLayout, outLayout, py::none());
    return m.process(in.array.attr("reshape")(in.frames, in.channels), py::none());
}

// ---- FFT ----

class FFT : public Handle {
  public:
    FFT(int64_t size, const std::string& kind) : Handle("FFT"), size_(int32_t(size)) {
        if (kind != "real" && kind != "complex")
            fail("kind must be 'real' or 'complex', not '" + kind + "'");
        complex_ = kind == "complex";
        // The 64-bit size is tested before it is used; outside this range h_ stays null and gives
        // the same error as a size that the library refuses.
        if (size > 0 && size <= (1 << 26))
            h_ = NewFFT(int32_t(size), complex_ ? VT_FFT_COMPLEX : VT_FFT_REAL);
        if (!h_)
            fail(std::string("FFT size must be ") + (complex_ ? "16" : "32") +
                 " x k with k having no prime factor but 2, 3 and 5, not " + std::to_string(size));
    }
    ~FFT() override { release(); }
    py::array transform(py::handle x, int direction) {
        if (complex_) {
            // Other types are cast to complex64, so a real array works here with zero imaginary
            // parts. The length must be exactly size_, because the library call takes no length
            // and reads that many values.
            auto in =
                py::array_t<std::complex<float>, py::array::c_style | py::array::forcecast>::ensure(
                    x);
            if (!in || in.ndim() != 1 || in.shape(0) != size_)
                fail("input must be a complex array of shape (" + std::to_string(size_) + ",)");
            py::array_t<std::complex<float>> out(size_);
            // A std::complex<float> array is laid out as re, im, re, im, which makes this cast to
            // float pointers valid. The library then sees 2 * size_ floats.
            const float* src = reinterpret_cast<const float*>(in.data());
            float* dst = reinterpret_cast<float*>(out.mutable_data());
            run([&] { FFT_process(h_, src, dst, direction); });
            return std::move(out);
        }
        // For a real transform both directions use size_ floats, as a spectrum of N real samples
        // packs into N floats. The result goes to a new array, so the caller's input stays
        // unchanged.
        auto in = F32Cast::ensure(x);
        if (!in || in.ndim() != 1 || in.shape(0) != size_)
            fail("input must be a float array of shape (" + std::to_string(size_) + ",)");
        F32 out(size_);
        const float* src = in.data();
        float* dst = out.mutable_data();
        run([&] { FFT_process(h_, src, dst, direction); });
        return std::move(out);
    }
    int32_t size_;
    bool complex_ = false;

  protected:
    void release() override {
        DeleteFFT(h_);
        h_ = nullptr;
    }

  private:
    VtFFT* h_ = nullptr;
};

F32 magnitude(py::handle spectrum) {
    py::array a = py::isinstance<py::array>(spectrum) ? py::reinterpret_borrow<py::array>(spectrum)
                                                      : py::array(F32Cast::ensure(spectrum));
    F32 s;
    if (a && a.dtype().kind() == 'c')
        s = F32Cast::ensure(a.attr("astype")("complex64").attr("view")("float32"));
    else
        s = F32Cast::ensure(a);
    if (!s || s.ndim() != 1)
        fail("spectrum must be a one-dimensional array");
    const int64_t n = s.shape(0);
    // The count passed to the library is 32-bit, so a longer array is refused before narrowing.
    if (n > std::numeric_limits<int32_t>::max())
        fail("spectrum is too long");
    F32 m(n / 2);
    const float* src = s.data();
    float* dst = m.mutable_data();
    py::gil_scoped_release nogil;
    FFT_magnitude_sse2(src, dst, int32_t(n));
    return m;
}

// Average power per bin 0 .. N/2 over half-overlapping periodic-Hann frames of the channel mix,
// in dB relative to a full-scale sine (the command-line tool's spectrum).
py::tuple spectrumOnce(py::handle audio, int64_t rate, int64_t size) {
    Audio in = toAudio(audio);
    checkRate("spectrum", rate);
    if (in.frames == 0)
        fail("spectrum needs at least one frame of audio");
    // Sizes out of range skip the library call, so they share one error message with sizes that
    // NewFFT refuses.
    VtFFT* fft = size >= 32 && size <= (1 << 20) ? NewFFT(int32_t(size), VT_FFT_REAL) : nullptr;
    if (!fft)
        fail("size must be 32 x k with k having no prime factor but 2, 3 and 5 (at most 2^20), "
             "not " +
             std::to_string(size));
    std::unique_ptr<VtFFT, void (*)(VtFFT*)> guard(fft, DeleteFFT);
    // Frames overlap by half: at size 1024 a new one starts at each 512th sample.
    const size_t N = size_t(size), hop = N / 2, C = size_t(in.channels);
    F32 freqs(py::ssize_t(N / 2 + 1)), db(py::ssize_t(N / 2 + 1));
    float* fq = freqs.mutable_data();
    float* out = db.mutable_data();
    {
        // The block limits the release of the GIL to the number work, so that the tuple below is
        // built with the GIL held again.
        py::gil_scoped_release nogil;
        std::vector<float> window(N), mono(size_t(in.frames)), frame(N), mags(N / 2);
        // Divides by N rather than N - 1, which makes the window periodic: the value 0 at i = 0 is
        // not repeated at i = N - 1.
        for (size_t i = 0; i < N; ++i)
            window[i] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(N)));
        // The channels are averaged, not summed, so equal channels keep their level. Signals in
        // opposite phase cancel in this mix.
        for (size_t i = 0; i < size_t(in.frames); ++i) {
            float sum = 0.0f;
            for (size_t c = 0; c < C; ++c)
                sum += in.data[i * C + c];
            mono[i] = sum / float(C);
        }
        std::vector<double> power(N / 2 + 1, 0.0);
        int64_t count = 0;
        auto analyse = [&](const float* x) {
            for (size_t i = 0; i < N; ++i)
                frame[i] = x[i] * window[i];
            FFT_process(fft, frame.data(), frame.data(), VT_FFT_FORWARD);
            // The real spectrum packs DC and Nyquist into the first two floats. They are taken out
            // and zeroed, because the magnitude call would treat them as one (re, im) pair and
            // merge two unrelated bins.
            const double dc = frame[0], nyquist = frame[1];
            frame[0] = frame[1] = 0.0f;
            FFT_magnitude_sse2(frame.data(), mags.data(), int32_t(N));
            power[0] += dc * dc;
            power[N / 2] += nyquist * nyquist;
            // Bins 0 and N/2 were added above from the packed values, so this loop starts at 1 and
            // stops before N/2.
            for (size_t k = 1; k < N / 2; ++k)
                power[k] += double(mags[k]) * double(mags[k]);
            ++count;
        };
        // Takes whole frames only. At size 1024, 2500 samples give starts 0, 512 and 1024; the
        // frame at 1536 would need 2560 samples, so the last 452 samples are not analysed.
        size_t start = 0;
        for (; start + N <= mono.size(); start += hop)
            analyse(mono.data() + start);
        // Audio shorter than one frame is padded with zeros and analysed once. `start` is still 0
        // here, and `count` becomes 1, so the division below is defined.
        if (count == 0) {
            std::vector<float> padded(N, 0.0f);
            std::copy(mono.begin() + long(start), mono.end(), padded.begin());
            analyse(padded.data());
        }
        // A full-scale sine has a peak bin of N/2, and the Hann window's mean of 0.5 halves that
        // to N/4. At size 1024 a magnitude of 256 therefore reads 0 dB.
        const double ref = double(size) / 4.0;
        for (size_t k = 0; k <= N / 2; ++k) {
            fq[k] = float(double(k) * double(rate) / double(size));
            // The small floor keeps the logarithm finite for digital silence. The average is of
            // power, so the reference is squared and the factor is 10.
            out[k] =
                float(10.0 * std::log10(std::max(power[k] / double(count), 1e-30) / (ref * ref)));
        }
    }
    return py::make_tuple(freqs, db);
}

// ---- Loudness ----

py::object dbOrNone(double linear) {
    // Zero has no finite dB value and becomes None. The negated test treats NaN the same way. A
    // peak of 1.0 gives 0 dB and 0.5 about -6.02 dB.
    if (!(linear > 0))
        return py::none();
    return py::float_(20.0 * std::log10(linear));
}
py::object finiteOrNone(double v) {
    // Turns the meters' infinities and NaN into None, so Python callers get a number or nothing.
    return std::isfinite(v) ? py::object(py::float_(v)) : py::none();
}

// libebur128's speaker for each channel of the default layout of a channel count (surrounds
// weighted 1.41, the LFE left out), as the command-line tool sets it; mono and stereo keep the
// library's own map, and so does a layout with positions past the WAVE mask's eighteenth.
std::vector<int> defaultSpeakers(int channels) {
    // An empty list means that no speaker is set and the library's own map stays. This function
    // imports a Python module and so needs the GIL; the meters call it once and keep the result
    // for reopening without the GIL.
    if (channels <= 2)
        return {};
    py::object mask = py::module_::import("velotone._layouts").attr("default_layout")(channels);
    if (mask.is_none())
        return {};
    const uint64_t m = mask.cast<uint64_t>();
    std::vector<int> speakers;
    // Interleaved channels follow the mask's bits from low to high, so the k-th set bit describes
    // channel k. The mask 0x3F gives left, right, centre, unused, left surround and right
    // surround.
    for (int bit = 0; bit < 64; ++bit) {
        if (!(m >> bit & 1))
            continue;
        if (bit >= 18)
            return {};
        switch (bit) {
        case 0: // front left
        case 6: // front left of centre
            speakers.push_back(EBUR128_LEFT);
            break;
        case 1:
        case 7:
            speakers.push_back(EBUR128_RIGHT);
            break;
        case 3: // LFE
            speakers.push_back(EBUR128_UNUSED);
            break;
        case 4: // back left
        case 9: // side left
            speakers.push_back(EBUR128_LEFT_SURROUND);
            break;
        case 5:
        case 10:
            speakers.push_back(EBUR128_RIGHT_SURROUND);
            break;
        default: // weight 1
            speakers.push_back(EBUR128_CENTER);
            break;
        }
    }
    // If the layout does not name exactly as many speakers as there are channels, the positions
    // cannot be trusted to match, and the library's map is kept.
    return int(speakers.size()) == channels ? speakers : std::vector<int>{};
}

void setSpeakers(ebur128_state* st, const std::vector<int>& speakers) {
    // Accepts a failed state, so LevelGate::open can call it without a test. An empty speaker list
    // leaves the state as it is.
    if (st == nullptr)
        return;
    for (size_t c = 0; c < speakers.size(); ++c)
        ebur128_set_channel(st, unsigned(c), speakers[c]);
}

// -70 LUFS integrated (EBU R128's absolute gate): below it dither and silence would get a key,
// a tempo and a +64 dB gain, so the analyses report none.
constexpr double kGateLufs = -70.0;

bool belowGate(double integratedLufs) {
    // Exactly -70 passes. Minus infinity, which stands for no measurable loudness, and NaN both
    // count as below because the comparison is negated.
    return !(integratedLufs >= kGateLufs);
}

// Integrated loudness of what tempo and key hear, for the gate.
struct LevelGate {
    // Used by TempoMeter and KeyMeter, which feed it the same blocks as their detectors. The
    // speakers are stored so that open() can run again after close() without touching Python.
    int channels;
    int32_t rate;
    std::vector<int> speakers;
    ebur128_state* ebu = nullptr;
    LevelGate(int c, int32_t r) : channels(c), rate(r), speakers(defaultSpeakers(c)) { open(); }
    ~LevelGate() { close(); }
    LevelGate(const LevelGate&) = delete;
    LevelGate& operator=(const LevelGate&) = delete;
    void open() {
        // A refused rate or channel count leaves the pointer null without an error, unlike
        // LoudnessMeter. Tempo and key can do without this measurement, and add() and quiet()
        // handle the null.
        ebu = ebur128_init(unsigned(channels), unsigned(rate), EBUR128_MODE_I);
        setSpeakers(ebu, speakers);
    }
    void close() {
        if (ebu)
            ebur128_destroy(&ebu);
        // Nulling makes a second close() harmless and lets the meters see that the gate has to be
        // opened again.
        ebu = nullptr;
    }
    void add(const float* x, int64_t frames) {
        if (ebu && frames > 0)
            ebur128_add_frames_float(ebu, x, size_t(frames));
    }
    bool quiet() const {
        if (!ebu) // no measurement (a rate libebur128 refuses): nothing is gated
            return false;
        double v = -std::numeric_limits<double>::infinity();
        // If the query fails, the audio counts as quiet. This is the opposite of the case above,
        // where nothing was measured at all.
        if (ebur128_loudness_global(ebu, &v) != EBUR128_SUCCESS)
            return true;
        return belowGate(v);
    }
};

// ReplayGain and EBU R128 meters over the same samples, as the command-line tool measures.
struct LoudnessMeter {
    // channels comes before rate and speakers because the members are initialised in this order
    // and the speaker list is built from the checked channel count.
    int channels;
    int32_t rate;
    std::vector<int> speakers;
    ebur128_state* ebu = nullptr;
    VtLoudness* rg = nullptr;
    // False once the ReplayGain meter could not be made or refused a block. The EBU R128 values
    // are still measured, and the gain is then reported as None.
    bool replayGain = true;
    int64_t frames = 0;

    LoudnessMeter(int64_t r, int64_t c)
        : channels(checkChannels("Loudness", c, 1, 64)), rate(checkRate("Loudness", r)),
          speakers(defaultSpeakers(channels)) {
        open();
    }
    ~LoudnessMeter() { close(); }
    void open() {
        ebu = ebur128_init(unsigned(channels), unsigned(rate),
                           EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK |
                               EBUR128_MODE_TRUE_PEAK);
        // Throws before the second handle exists, so nothing is left behind when the constructor
        // ends this way. A null ReplayGain handle, by contrast, just switches that value off.
        if (!ebu)
            fail("EBU R128 measurement cannot handle " + std::to_string(channels) +
                 " channels at " + std::to_string(rate) + " Hz");
        setSpeakers(ebu, speakers);
        rg = NewLoudness(channels, rate);
        replayGain = rg != nullptr;
        // The frame count restarts with the meters, since values() uses it to explain a short
        // measurement.
        frames = 0;
    }
    void close() {
        if (ebu)
            ebur128_destroy(&ebu);
        ebu = nullptr;
        DeleteLoudness(rg);
        rg = nullptr;
    }
    void write(const float* x, int64_t n) {
        for (int64_t i = 0; i < n; i += 4096) {
            const int64_t k = std::min<int64_t>(4096, n - i);
            ebur128_add_frames_float(ebu, x + i * channels, size_t(k));
            // This meter counts samples over all channels, so 4096 stereo frames are passed as
            // 8192. A zero result stops further writes until open() starts a new measurement.
            if (replayGain)
                replayGain = Loudness_write(rg, x + i * channels, uint32_t(k * channels));
        }
        frames += n;
    }
    struct Values {
        // VT_LOUDNESS_NO_RESULT when there is no gain. The peaks are linear and turned into dB in
        // loudnessResult.
        float gain;
        double integrated, range, samplePeak, truePeak;
        const char* reason; // why there is no gain and range below the gate, else nullptr
    };
    Values values() {
        // Reads the meters without resetting them; Loudness::flush does that itself. No Python is
        // touched, so this also runs with the GIL released.
        Values v{};
        v.gain = replayGain ? Loudness_value(rg) : VT_LOUDNESS_NO_RESULT;
        // Starting values in case a query fails: minus infinity then falls below the gate and is
        // reported as too quiet or too short.
        v.integrated = -std::numeric_limits<double>::infinity();
        v.range = 0;
        ebur128_loudness_global(ebu, &v.integrated);
        ebur128_loudness_range(ebu, &v.range);
        v.samplePeak = v.truePeak = 0;
        // The peaks are the largest over the channels, not a sum. A channel whose query fails
        // leaves the maximum as it was.
        for (int c = 0; c < channels; ++c) {
            double p = 0;
            if (ebur128_sample_peak(ebu, unsigned(c), &p) == EBUR128_SUCCESS)
                v.samplePeak = std::max(v.samplePeak, p);
            if (ebur128_true_peak(ebu, unsigned(c), &p) == EBUR128_SUCCESS)
                v.truePeak = std::max(v.truePeak, p);
        }
        v.reason = nullptr;
        // Below the gate the gain and range are withdrawn, while the integrated value and the
        // peaks are still reported.
        if (belowGate(v.integrated)) {
            v.gain = VT_LOUDNESS_NO_RESULT;
            v.range = std::numeric_limits<double>::quiet_NaN();
            // Length is tested first: at 44100 Hz, fewer than 17640 frames read as too short, even
            // if they are silent. After that a peak above zero tells quiet audio from digital
            // silence.
            v.reason = double(frames) < 0.4 * rate ? "too short to measure (under 0.4 s)"
                       : v.samplePeak > 0 ? "too quiet to measure (below -70 LUFS integrated)"
                                          : "digital silence";
        }
        return v;
    }
};

py::object loudnessResult(const LoudnessMeter::Values& v) {
    // Builds a Python object, so it needs the GIL and is called after the measuring scopes have
    // ended. NaN and infinities turn into None on the way.
    return resultType("LoudnessResult")(
        v.gain == VT_LOUDNESS_NO_RESULT ? py::none() : py::object(py::float_(double(v.gain))),
        finiteOrNone(v.integrated), finiteOrNone(v.range), dbOrNone(v.samplePeak),
        dbOrNone(v.truePeak), v.reason ? py::object(py::str(v.reason)) : py::none());
}

py::object loudnessOnce(py::handle audio, int64_t rate) {
    Audio in = toAudio(audio);
    LoudnessMeter m(rate, in.channels);
    LoudnessMeter::Values v;
    {
        // Released for the measurement only. The meter itself is made before, because its speaker
        // list comes from Python.
        py::gil_scoped_release nogil;
        m.write(in.data, in.frames);
        v = m.values();
    }
    return loudnessResult(v);
}

class Loudness : public Handle {
  public:
    Loudness(int64_t rate, int64_t channels) : Handle("Loudness"), m_(rate, channels) {}
    ~Loudness() override { release(); }
    void process(py::handle block) {
        Audio in = toAudio(block, "block");
        requireChannels(in, m_.channels, family_);
        run([&] { m_.write(in.data, in.frames); });
    }
    py::object flush() {
        // Reading and restarting happen in one locked call, so a block from another thread falls
        // wholly into the old or the new title. The reason text is a string literal and stays
        // valid after the meters are closed.
        LoudnessMeter::Values v = run([&] {
            LoudnessMeter::Values r = m_.values();
            m_.close();
            m_.open();
            return r;
        });
        return loudnessResult(v);
    }
    void reset() {
        run([&] {
            m_.close();
            m_.open();
        });
    }
    int channels() const { return m_.channels; }

  protected:
    void release() override { m_.close(); }

  private:
    LoudnessMeter m_;
};

// ---- tempo ----

// Doubling or halving keeps the beat: the octave of bpm inside lo .. hi, or 0 when none is
// (a range narrower than an octave may hold none).
double fold(double bpm, double lo, double hi) {
    // Stops here for zero and negative values, because doubling would never bring them up to lo.
    if (bpm <= 0)
        return 0;
    // With 60 .. 180, 50 becomes 100 and 200 becomes 100. With the narrow range 100 .. 120, 70
    // doubles to 140 and halves back to 70, which lies outside, so the result is 0.
    while (bpm < lo)
        bpm *= 2;
    while (bpm > hi)
        bpm /= 2;
    return bpm >= lo && bpm <= hi ? bpm : 0;
}

struct TempoMeter {
    bool tracker;
    int channels;
    double lo, hi;
    // One of the two is used, as `tracker` decides; the other stays null for the life of the
    // object.
    VtBPM2* bpm2 = nullptr;
    VtBPM* bpm = nullptr;
    std::unique_ptr<LevelGate> gate;
    // Scratch space for the mix, kept as a member so that later blocks reuse its memory.
    std::vector<float> mono;

    TempoMeter(int64_t rate, int64_t c, double minBpm, double maxBpm, const std::string& detector)
        : lo(minBpm), hi(maxBpm) {
        if (detector != "tracker" && detector != "soundtouch")
            fail("detector must be 'tracker' or 'soundtouch', not '" + detector + "'");
        tracker = detector == "tracker";
        // The limit depends on the detector: the tracker gets a mono mix, so 64 channels are fine,
        // while the other receives the channels as they are and stops at 16. `tracker` must be set
        // before this line.
        channels = checkChannels("tempo", c, 1, tracker ? 64 : 16);
        checkRange("min_bpm", minBpm, 20, 400);
        checkRange("max_bpm", maxBpm, 20, 400);
        if (!(minBpm < maxBpm))
            fail("min_bpm must be below max_bpm");
        // The rate has a detector-dependent lower limit, so a low rate fails here with a range
        // message before the detector is asked.
        const int32_t r = checkRate("tempo", rate, tracker ? 1 : 1000);
        gate = std::make_unique<LevelGate>(channels, r);
        open(r);
    }
    void open(int32_t rate) {
        // The tracker analyses one channel: it gets the mono mix, so any channel count works.
        if (tracker) {
            bpm2 = NewBPM2(1, rate);
            if (!bpm2)
                throw std::bad_alloc();
        } else {
            bpm = NewBPM(channels, rate);
            if (!bpm)
                fail("the SoundTouch detector cannot work at " + std::to_string(rate) + " Hz");
        }
        // The gate opens itself when it is made, so on the first call there is nothing to do.
        // After close() in a reset it is null and opened again; opening a live one would lose its
        // state.
        if (!gate->ebu)
            gate->open();
    }
    ~TempoMeter() { close(); }
    void close() {
        // Both pointers are passed on, though one is null. They are nulled afterwards, because the
        // destructor calls this again after release().
        DeleteBPM2(bpm2);
        DeleteBPM(bpm);
        bpm2 = nullptr;
        bpm = nullptr;
        if (gate)
            gate->close();
    }
    void write(const float* x, int64_t frames) {
        // Detector and gate get the same audio in steps of 4096 frames, so the mono buffer stays
        // small however long the input is.
        for (int64_t i = 0; i < frames; i += 4096) {
            const int64_t n = std::min<int64_t>(4096, frames - i);
            const float* b = x + i * channels;
            if (tracker) {
                mono.resize(size_t(n));
                for (int64_t f = 0; f < n; ++f) {
                    float sum = 0.0f;
                    for (int c = 0; c < channels; ++c)
                        sum += b[f * channels + c];
                    // The mix is the average of the channels, which keeps the samples within the
                    // range of the input.
                    mono[size_t(f)] = sum / float(channels);
                }
                BPM2_write(bpm2, mono.data(), int32_t(n));
            } else {
                BPM_write(bpm, b, int32_t(n));
            }
            // The gate hears the original channels, not the mix, so audio that cancels in mono is
            // still judged by its real loudness.
            gate->add(b, n);
        }
    }
    double value() {
        // Quiet audio yields 0, the same value as no tempo found, and bpmOrNone turns both into
        // None.
        if (gate->quiet())
            return 0;
        // The tracker's own octave (bounds 0, 0), folded like the other detector's.
        return fold(tracker ? double(BPM2_value(bpm2, 0, 0)) : double(BPM_value(bpm)), lo, hi);
    }
};

py::object bpmOrNone(double v) {
    // Any tempo that was found is positive, since fold() returns either a value inside the range
    // or 0.
    return v > 0 ? py::object(py::float_(v)) : py::none();
}

py::object tempoOnce(py::handle audio, int64_t rate, double minBpm, double maxBpm,
                     const std::string& detector) {
    Audio in = toAudio(audio);
    TempoMeter m(rate, in.channels, minBpm, maxBpm, detector);
    double v;
    {
        py::gil_scoped_release nogil;
        m.write(in.data, in.frames);
        v = m.value();
    }
    return bpmOrNone(v);
}

class BeatTracker : public Handle {
  public:
    BeatTracker(int64_t rate, int64_t channels, double minBpm, double maxBpm,
                const std::string& detector)
        : Handle("BeatTracker"), rate_(int32_t(rate)), m_(rate, channels, minBpm, maxBpm, detector),
          detector_(detector) {}
    ~BeatTracker() override { release(); }
    void process(py::handle block) {
        Audio in = toAudio(block, "block");
        requireChannels(in, m_.channels, family_);
        run([&] {
            // The flag is read under the lock. Throwing a C++ exception needs no GIL; it becomes
            // RuntimeError once the lock is free and the GIL is held again.
            if (done_)
                throw std::runtime_error("BeatTracker: flush() ended the analysis; call reset() "
                                         "to start another");
            m_.write(in.data, in.frames);
        });
    }
    py::object flush() {
        const double v = run([&] {
            // Set before the value is read, so later blocks are refused until reset(). A second
            // flush() is still allowed and asks the detector again.
            done_ = true;
            return m_.value();
        });
        return bpmOrNone(v);
    }
    void reset() {
        // Closes and opens both detector and gate, using the rate kept in rate_, because the meter
        // does not store it.
        run([&] {
            m_.close();
            m_.open(rate_);
            done_ = false;
        });
    }
    int32_t rate_;
    TempoMeter m_;
    std::string detector_;
    bool done_ = false;

  protected:
    void release() override { m_.close(); }
};

// ---- key ----

struct KeyMeter {
    int channels;
    VtKeyDetector* h = nullptr;
    int32_t rate;
    std::unique_ptr<LevelGate> gate;
    KeyMeter(int64_t r, int64_t c) : channels(checkChannels("KeyDetector", c, 1, 64)) {
        // A body assignment, since the gate and the detector below both need the checked rate.
        // Rates under 4348 Hz are refused.
        rate = checkRate("KeyDetector", r, 4348);
        gate = std::make_unique<LevelGate>(channels, rate);
        open();
    }
    void open() {
        h = NewKeyDetector(channels, rate);
        if (!h)
            throw std::bad_alloc();
        // As in TempoMeter, this matters after close(): the first call finds the gate open already
        // and leaves it alone.
        if (!gate->ebu)
            gate->open();
    }
    ~KeyMeter() { close(); }
    void close() {
        DeleteKeyDetector(h);
        h = nullptr;
        if (gate)
            gate->close();
    }
    void write(const float* x, int64_t frames) {
        for (int64_t i = 0; i < frames; i += 16384) {
            const int64_t n = std::min<int64_t>(16384, frames - i);
            // The detector counts samples over all channels, the gate counts frames, hence the two
            // different lengths for the same audio.
            KeyDetector_write(h, x + i * channels, int32_t(n * channels));
            gate->add(x + i * channels, n);
        }
    }
    // Does not end the analysis, so more audio can be written afterwards and the value asked for
    // again. Quiet audio answers with the code for no key, whatever the detector holds.
    int32_t value() { return gate->quiet() ? int32_t(VT_KEY_NONE) : KeyDetector_value(h); }
};

py::object keyResult(int32_t code) {
    // A Python function maps the code to its key object or None, so this runs with the GIL held,
    // after the analysis is done.
    return resultType("key_from_code")(code);
}

py::object keyOnce(py::handle audio, int64_t rate) {
    Audio in = toAudio(audio);
    KeyMeter m(rate, in.channels);
    int32_t code;
    {
        py::gil_scoped_release nogil;
        m.write(in.data, in.frames);
        code = m.value();
    }
    return keyResult(code);
}

class KeyDetector : public Handle {
  public:
    KeyDetector(int64_t rate, int64_t channels) : Handle("KeyDetector"), m_(rate, channels) {}
    ~KeyDetector() override { release(); }
    void process(py::handle block) {
        Audio in = toAudio(block, "block");
        requireChannels(in, m_.channels, family_);
        run([&] { m_.write(in.data, in.frames); });
    }
    py::object flush() {
        // The inner call runs without the GIL and returns a plain number, and the Python result is
        // built outside it. Nothing is reset here, unlike Loudness::flush.
        return keyResult(run([&] { return m_.value(); }));
    }
    void reset() {
        run([&] {
            m_.close();
            m_.open();
        });
    }
    int channels() const { return m_.channels; }

  protected:
    void release() override { m_.close(); }

  private:
    KeyMeter m_;
};

// ---- TimeStretch (SoundTouch processor) ----

void checkTimeStretch(float tempo, float pitch, float rate) {
    // The lower limit of -95 percent means a speed factor of 0.05, which keeps the factors above
    // zero; timeStretchOnce divides by their product.
    checkRange("tempo", tempo, -95, 1000, " %");
    checkRange("pitch", pitch, -48, 48, " semitones");
    checkRange("rate", rate, -95, 1000, " %");
}

struct SoundTouch {
    // Freed by the destructor here and, when the object belongs to a TimeStretch, already by its
    // release(), which nulls this pointer.
    VtDSP* h = nullptr;
    int channels;
    SoundTouch(int64_t rate, int64_t c, float tempo, float pitch, float ratePct)
        : channels(checkChannels("TimeStretch", c, 1, 16)) {
        // The upper limit is lower than the general one of checkRate. All the checks come before
        // NewDSP, so a refusal leaves nothing to free.
        checkRate("TimeStretch", rate, 1, 192000);
        checkTimeStretch(tempo, pitch, ratePct);
        h = NewDSP();
        if (!h)
            throw std::bad_alloc();
        DSP_init(h, int32_t(rate), channels, tempo, pitch, ratePct, false, true);
    }
    ~SoundTouch() { DeleteDSP(h); }
    void drain(Sink& out) {
        // Asks for up to 4096 frames at a time until none are ready. The space is requested anew
        // in each round, because the sink may have moved its buffer, and only the frames received
        // are committed.
        for (int32_t n; (n = DSP_getsamples(h, out.room(4096), 4096)) > 0;)
            out.add(size_t(n));
    }
    void put(const float* x, int64_t frames, Sink& out) {
        // Output is collected after each piece, so finished audio does not pile up inside the
        // library while a long input is fed.
        for (int64_t i = 0; i < frames; i += 4096) {
            DSP_putsamples(h, x + i * channels, int32_t(std::min<int64_t>(4096, frames - i)));
            drain(out);
        }
    }
    void flush(Sink& out) {
        // Flushing makes the held audio available, but it still has to be fetched, so the drain
        // must follow.
        DSP_flush(h);
        drain(out);
    }
};

F32 timeStretchOnce(py::handle audio, int64_t rate, float tempo, float pitch, float ratePct) {
    Audio in = toAudio(audio);
    SoundTouch st(rate, in.channels, tempo, pitch, ratePct);
    // The two factors multiply: tempo 100 and rate 50 give 2 x 1.5 = 3, a third of the length.
    // Pitch does not change the length and is left out.
    const double speed = (1.0 + 0.01 * tempo) * (1.0 + 0.01 * ratePct);
    // An estimate with 5 percent and 16384 frames to spare, so that the buffer rarely has to grow.
    // A wrong guess costs a copy, not frames.
    Sink out(in.channels, size_t(double(in.frames) * 1.05 / speed) + 16384);
    {
        py::gil_scoped_release nogil;
        st.put(in.data, in.frames, out);
        st.flush(out);
    }
    return out.array(in.oneD);
}

class TimeStretch : public Handle {
  public:
    TimeStretch(int64_t rate, int64_t channels, float tempo, float pitch, float ratePct)
        : Handle("TimeStretch"), st_(rate, channels, tempo, pitch, ratePct), tempo_(tempo),
          pitch_(pitch), rate_(ratePct) {}
    ~TimeStretch() override { release(); }
    F32 process(py::handle block) {
        Audio in = toAudio(block, "block");
        requireChannels(in, st_.channels, family_);
        // A fresh sink per call, as the number of frames ready differs from block to block and may
        // be 0. The result is two-dimensional even for one channel.
        Sink out(st_.channels);
        run([&] { st_.put(in.data, in.frames, out); });
        return out.array(false);
    }
    F32 flush() {
        Sink out(st_.channels);
        run([&] { st_.flush(out); });
        return out.array(false);
    }
    void reset() {
        run([&] { DSP_clear(st_.h); });
    }
    // Checks, applies and then remembers the value, in that order, so the property shows what the
    // library was really given. The other two setters do the same.
    void setTempo(float v) {
        checkRange("tempo", v, -95, 1000, " %");
        locked([&] { DSP_tempo(st_.h, v); });
        tempo_ = v;
    }
    void setPitch(float v) {
        checkRange("pitch", v, -48, 48, " semitones");
        locked([&] { DSP_pitch(st_.h, v); });
        pitch_ = v;
    }
    void setRate(float v) {
        checkRange("rate", v, -95, 1000, " %");
        locked([&] { DSP_speed(st_.h, v); });
        rate_ = v;
    }
    SoundTouch st_;
    float tempo_, pitch_, rate_;

  protected:
    void release() override {
        // The member st_ has a destructor that frees this handle too. Nulling it here keeps the
        // handle from being freed a second time.
        DeleteDSP(st_.h);
        st_.h = nullptr;
    }
};

// ---- resampling ----

// The own resampler at the settings the command-line tool uses.
constexpr int32_t kSrcAttenuationDb = 140, kSrcTransitionHz = 2000, kSrcBaseLength = 1023;

// Where the own resampler's passband ends, in Hz, from its filter design: its lowpass runs at
// F times the higher rate with a transition no wider than kSrcTransitionHz, centred on half the
// input rate going up and below half the output rate going down.
double ownPassbandEdge(int64_t inRate, int64_t outRate) {
    // From 44100 to 48000 Hz the gcd is 300 and 44100 / 300 = 147 is odd, so the factor is 3 and
    // the filter runs at 144000 Hz. The passband then ends near 21402 Hz.
    const bool up = outRate > inRate;
    const int64_t g = std::gcd(inRate, outRate);
    const int64_t q = up ? inRate / g : outRate / g;
    // Factor 1, 2 or 3 by the lower rate's share q. The last case stands for multiples of 3, which
    // holds because the caller has already refused other pairs through SRC_supported.
    const int64_t factor = q == 1 ? 1 : q % 2 == 0 ? 2 : 3;
    const double mid = double(factor) * double(up ? outRate : inRate);
    // The Kaiser window's length rule; the constant is 1 / 14.36, the same divisor as in srcBound.
    const double d = (kSrcAttenuationDb - 7.95) * 0.06963788300835655;
    double width = 0;
    // Doubles the length until the transition is narrower than asked. An even length loses one
    // tap, so 2046 becomes 2045. In the example 144000 * 9.196 / 1022 is about 1296 Hz, below
    // 2000, so the first length is enough.
    for (int64_t n = kSrcBaseLength;; n *= 2) {
        const int64_t taps = n % 2 == 0 ? n - 1 : n;
        width = mid * d / double(taps - 1);
        if (kSrcTransitionHz > width)
            break;
    }
    // Going up, half the transition lies below the input's Nyquist frequency; going down, all of
    // it lies below the output's. For 48000 to 44100 Hz that is 22050 - 1296, about 20754 Hz.
    return up ? double(inRate) / 2 - width / 2 : double(outRate) / 2 - width;
}

// The own resampler's delay in output frames: where a band-limited pulse comes out against where
// it went in (the rule the tool trims by).
double measureOwnDelay(int32_t inRate, int32_t outRate) {
    VtSrc* h = NewSRC(inRate, outRate, 1, 1, VT_FORMAT_FLOAT32, VT_FORMAT_FLOAT32,
                      kSrcAttenuationDb, kSrcTransitionHz, kSrcBaseLength);
    // A refused pair reports no delay. The constructor of Resampling makes its own handle and
    // raises the error there.
    if (!h)
        return 0;
    const double ratio = double(outRate) / inRate;
    // Puts the pulse far enough in for the filter to have settled, and further for downsampling,
    // where the filter spans more input. From 96000 to 48000 Hz this is 16 * 512 = 8192 frames.
    const int64_t at = std::max<int64_t>(4096, int64_t(8.0 / std::min(1.0, ratio)) * 512);
    std::vector<float> in(size_t(2 * at), 0.0f);
    // Keeps the pulse well inside the passband of the lower rate, so filtering does not reshape it
    // and its peak marks the delay.
    const double fc = 0.2 * std::min(1.0, ratio); // of the input rate
    for (int64_t i = -400; i <= 400; ++i) {
        const double x = double(i);
        // At i = 0 the sinc formula would be 0 / 0, so its limit 2 * fc is used. The raised cosine
        // on the next line fades the pulse to zero at both ends.
        const double v = i == 0 ? 2 * fc : std::sin(2 * M_PI * fc * x) / (M_PI * x);
        in[size_t(at + i)] = float(v * (0.5 + 0.5 * std::cos(M_PI * x / 400)));
    }
    std::vector<float> out;
    // Room in bytes for the converted input plus 65536 samples of filter tail, at four bytes each.
    // The library reports through `bytes` how much it wrote.
    std::vector<uint8_t> buf(size_t(double(in.size()) * ratio + 65536) * 4);
    uint32_t bytes = 0;
    SRC_process(h, in.data(), uint32_t(in.size() * 4), buf.data(), &bytes);
    out.insert(out.end(), reinterpret_cast<float*>(buf.data()),
               reinterpret_cast<float*>(buf.data() + bytes));
    // Writes into the same buffer again, so the first part has to be copied to `out` before this
    // call.
    SRC_flush(h, buf.data(), &bytes);
    out.insert(out.end(), reinterpret_cast<float*>(buf.data()),
               reinterpret_cast<float*>(buf.data() + bytes));
    DeleteSRC(h);
    if (out.size() < 3)
        return 0;
    // Looks for the largest magnitude, which also finds a pulse that came out inverted. It starts
    // at 1 and stops one short, because the next step needs a neighbour on both sides.
    size_t k = 1;
    for (size_t i = 1; i + 1 < out.size(); ++i)
        if (std::fabs(out[i]) > std::fabs(out[k]))
            k = i;
    k = std::clamp<size_t>(k, 1, out.size() - 2);
    // Fits a parabola through the peak and its neighbours to place it between samples. With 0.5,
    // 1.0 and 0.7 the correction is 0.5 * (-0.2) / (-0.8) = 0.125. A flat top has den = 0 and gets
    // none.
    const double a = out[k - 1], b = out[k], c = out[k + 1], den = a - 2 * b + c;
    const double peak = double(k) + (den != 0 ? 0.5 * (a - c) / den : 0.0);
    // The pulse went in at `at`, which is at * ratio in output frames. What remains is the delay,
    // and it can have a fractional part.
    return peak - double(at) * ratio;
}

// Output frames to drop at the start of an own-resampler stream, measured once per rate pair.
int64_t ownDelayFrames(int32_t inRate, int32_t outRate) {
    // With equal rates no delay is assumed and nothing is measured.
    if (inRate == outRate)
        return 0;
    static std::mutex lock;
    static std::map<std::pair<int32_t, int32_t>, int64_t> known;
    {
        // The lock covers the lookup and the store but not the measurement, which is slow. Two
        // threads that meet on a new pair may both measure it, and the second then overwrites the
        // first.
        std::lock_guard<std::mutex> guard(lock);
        auto it = known.find({inRate, outRate});
        if (it != known.end())
            return it->second;
    }
    // Rounded to whole frames, and never negative, since the value is used as a number of frames
    // to drop.
    const int64_t d = std::max<int64_t>(0, std::llround(measureOwnDelay(inRate, outRate)));
    std::lock_guard<std::mutex> guard(lock);
    known[{inRate, outRate}] = d;
    return d;
}

std::mutex gSrcmInit; // the SRCM ready flag is process-wide

struct Resampling {
    bool soxr;
    int channels;
    int32_t inRate, outRate;
    // Streams keep these frames and report them as latency, while resampleOnce removes them.
    int64_t delay = 0; // output frames before the input's first (own resampler)
    VtSrcm* srcm = nullptr;
    VtSrc* src = nullptr;
    std::vector<float> buf;

    Resampling(int64_t in, int64_t out, int64_t c, const std::string& engine)
        : channels(checkChannels("Resampler", c, 1, 64)) {
        if (engine != "soxr" && engine != "rational")
            fail("engine must be 'soxr' or 'rational', not '" + engine + "'");
        soxr = engine == "soxr";
        inRate = checkRate("Resampler", in, 1000);
        if (out < 1000 || out > kMaxRate)
            fail("target_rate must lie in 1000 .. 768000 Hz, not " + std::to_string(out));
        outRate = int32_t(out);
        // Tested before the passband is computed, as that formula relies on a supported pair.
        // Equal rates skip both tests.
        if (!soxr && inRate != outRate &&
            SRC_supported(inRate, outRate, kSrcAttenuationDb, kSrcTransitionHz, kSrcBaseLength) ==
                0)
            fail("the rational resampler does not convert " + std::to_string(inRate) + " -> " +
                 std::to_string(outRate) +
                 " Hz: with g = gcd of the rates, the lower rate / g must be 1, even or a "
                 "multiple of 3; use engine='soxr'");
        // Below a few kHz the filter's transition leaves little of the band.
        if (!soxr && inRate != outRate) {
            const double edge = ownPassbandEdge(inRate, outRate);
            const double nyquist = std::min(inRate, outRate) / 2.0;
            // Refuses a pair that would lose more than half the band. From 192000 to 4000 Hz the
            // transition is about 1728 Hz wide, which leaves some 272 of 2000 Hz.
            if (edge < 0.5 * nyquist)
                fail("the rational resampler would keep only " +
                     std::to_string(int(std::max(edge, 0.0))) + " Hz of the " +
                     std::to_string(int(nyquist)) + " Hz band between " + std::to_string(inRate) +
                     " and " + std::to_string(outRate) + " Hz; use engine='soxr'");
        }
        // Needs the rates to be checked, as it may build a resampler of its own to measure. open()
        // comes last, so reset() can call it again without repeating the tests or the measurement.
        delay = soxr ? 0 : ownDelayFrames(inRate, outRate);
        open();
    }
    ~Resampling() { close(); }
    void open() {
        if (soxr) {
            // init_SRCM and NewSRCM stay under one lock because the flag they share belongs to the
            // process, and resamplers may be made in several threads at once.
            std::lock_guard<std::mutex> lock(gSrcmInit);
            for (int attempt = 0; attempt < 2 && !srcm; ++attempt) {
                init_SRCM();
                srcm = NewSRCM(uint32_t(inRate), uint32_t(outRate), uint32_t(channels), 50.0, 95.0,
                               0, 0);
            }
            if (!srcm)
                throw std::bad_alloc();
        } else {
            src = NewSRC(inRate, outRate, channels, channels, VT_FORMAT_FLOAT32, VT_FORMAT_FLOAT32,
                         kSrcAttenuationDb, kSrcTransitionHz, kSrcBaseLength);
            if (!src)
                throw std::bad_alloc();
        }
    }
    void close() {
        // Only the engine in use has a handle; the other pointer is null. Both are nulled so that
        // the destructor can follow a close().
        DeleteSRCM(srcm);
        DeleteSRC(src);
        srcm = nullptr;
        src = nullptr;
    }
    // Output bound of one SRC call of `frames` input frames, from the header.
    int64_t srcBound(int64_t frames) const {
        // The result is in frames and covers what a single call may return, filter tail included.
        // The caller must provide that much, because SRC_process and SRC_flush are not told how
        // large the buffer is.
        if (inRate == outRate)
            return frames;
        const double d = (kSrcAttenuationDb - 7.95) / 14.36;
        // K bounds the frames that the filter can hold back. For 44100 to 48000 Hz it is 5921 + 8
        // = 5929, so a call with 16384 frames gets room for 17832 + 5929 + 2 = 23763.
        const int64_t K = int64_t(4.0 * outRate *
                                  ((kSrcBaseLength + 16.0) / std::max(inRate, outRate) +
                                   2.0 * d / kSrcTransitionHz)) +
                          8;
        return int64_t(std::floor(double(frames) * outRate / inRate)) + K + 2;
    }
    void srcmDrain(const float* in, int64_t frames, Sink& out) {
        for (;;) {
            // With no input left n is 0 and the pointer passed is null; this form is used after
            // SRCM_flush to fetch the tail.
            const uint32_t n = uint32_t(std::min<int64_t>(frames, 1 << 20));
            // Room for this call's share of output, so most calls finish in one go.
            const uint32_t cap =
                uint32_t(std::min<double>(double(n) * outRate / inRate + 4096, 1 << 22));
            uint32_t inDone = 0, outDone = 0;
            const int32_t rc = SRCM_process(srcm, frames > 0 ? in : nullptr, out.room(cap), n, cap,
                                            &inDone, &outDone);
            // Frames are committed before the result code is looked at. An error then ends the
            // loop with an exception that Python sees as MemoryError.
            out.add(outDone);
            if (rc != VT_SRCM_OK)
                throw std::bad_alloc();
            in += size_t(inDone) * channels;
            frames -= inDone;
            // One call may take part of the input or fill the room, so the loop goes on while
            // anything comes out. It ends when a call gives nothing and the input is used up or
            // was not accepted.
            if (outDone == 0 && (frames == 0 || inDone == 0))
                break;
        }
    }
    void put(const float* x, int64_t frames, Sink& out) {
        if (soxr) {
            srcmDrain(x, frames, out);
            return;
        }
        for (int64_t i = 0; i < frames; i += 16384) {
            const int64_t n = std::min<int64_t>(16384, frames - i);
            uint32_t bytes = 0;
            // Sizes are in bytes here: frames x channels x 4 going in, and the returned count is
            // divided the same way to get frames.
            SRC_process(src, x + i * channels, uint32_t(n * channels * 4),
                        out.room(size_t(srcBound(n))), &bytes);
            out.add(bytes / 4 / size_t(channels));
        }
    }
    void flush(Sink& out) {
        if (soxr) {
            if (SRCM_flush(srcm) != VT_SRCM_OK)
                throw std::bad_alloc();
            // The flush call itself returns no audio. The drain with no input collects what the
            // filter still held.
            srcmDrain(nullptr, 0, out);
            return;
        }
        uint32_t bytes = 0;
        // srcBound(0) is the filter's share alone, as no new input goes in. With equal rates it is
        // 0.
        SRC_flush(src, out.room(size_t(srcBound(0))), &bytes);
        out.add(bytes / 4 / size_t(channels));
    }
};

F32 resampleOnce(py::handle audio, int64_t rate, int64_t target, const std::string& engine) {
    Audio in = toAudio(audio);
    Resampling r(rate, target, in.channels, engine);
    // Room for every call's request: the bound of the whole stream plus one call's slack.
    const int64_t bound = int64_t(double(in.frames) * r.outRate / r.inRate) +
                          std::max<int64_t>(8192, r.srcBound(0) + 64);
    Sink out(in.channels, size_t(bound));
    {
        py::gil_scoped_release nogil;
        r.put(in.data, in.frames, out);
        r.flush(out);
    }
    // The own resampler comes out late and long; like libsoxr's, the output starts with the
    // input's first frame and holds input frames x ratio (rounded).
    if (!r.soxr) {
        // The delay goes first and the length is cut second; the other way round the result would
        // be short by the delay. 44100 frames at 44100 Hz end up as exactly 48000 at 48000 Hz.
        out.dropFront(size_t(r.delay));
        out.truncate(size_t(std::max<int64_t>(
            0, std::llround(double(in.frames) * (double(r.outRate) / r.inRate)))));
    }
    // An empty result is an error only if at least one frame was due. A single frame from 48000 to
    // 8000 Hz is worth a sixth of a frame and may well give none.
    if (in.frames > 0 && out.frames() == 0 && double(in.frames) * target / rate >= 1)
        fail("the " + engine + " resampler cannot convert " + std::to_string(rate) + " -> " +
             std::to_string(target) + " Hz");
    return out.array(in.oneD);
}

class Resampler : public Handle {
  public:
    Resampler(int64_t rate, int64_t target, int64_t channels, const std::string& engine)
        : Handle("Resampler"), r_(rate, target, channels, engine), engine_(engine) {}
    ~Resampler() override { release(); }
    F32 process(py::handle block) {
        // Unlike resampleOnce, a stream is neither trimmed at the start nor cut to a length; with
        // the rational engine the caller finds the delay in `latency`.
        Audio in = toAudio(block, "block");
        requireChannels(in, r_.channels, family_);
        Sink out(r_.channels);
        run([&] { r_.put(in.data, in.frames, out); });
        return out.array(false);
    }
    F32 flush() {
        Sink out(r_.channels);
        run([&] { r_.flush(out); });
        return out.array(false);
    }
    void reset() {
        // Makes a new library object for the same rates. The delay depends on the rates alone, so
        // the value from the constructor is kept.
        run([&] {
            r_.close();
            r_.open();
        });
    }
    Resampling r_;
    std::string engine_;

  protected:
    void release() override { r_.close(); }
};

// ---- Denoise ----

struct DenoiseParams {
    // The bindings fill this struct by position, so the order of the members has to match the
    // lists there: six floats, then the two flags.
    float reductionDb = 10, thresholdDb = 0, smoothingMs = 150, maxOversubtraction = 5,
          transientSensitivity = 1, residualShaping = 0;
    bool adaptive = false, noiseOnly = false;
};

void checkDenoise(const DenoiseParams& p) {
    checkRange("reduction_db", p.reductionDb, 0, 60, " dB");
    checkRange("threshold_db", p.thresholdDb, -20, 20, " dB");
    checkRange("smoothing_ms", p.smoothingMs, 0, 2000, " ms");
    checkRange("max_oversubtraction", p.maxOversubtraction, 1, 20);
    checkRange("transient_sensitivity", p.transientSensitivity, 1, 4.9);
    checkRange("residual_shaping", p.residualShaping, 0, 100, " %");
}

void applyDenoise(VtDenoise* d, const DenoiseParams& p) {
    // Sends the settings held in DenoiseParams. Learning and profile reset have slots of their
    // own, so applying these again does not disturb a profile being learned.
    Denoise_setparam(d, VT_DENOISE_REDUCTION_DB, p.reductionDb);
    Denoise_setparam(d, VT_DENOISE_THRESHOLD_DB, p.thresholdDb);
    Denoise_setparam(d, VT_DENOISE_SMOOTHING_MS, p.smoothingMs);
    Denoise_setparam(d, VT_DENOISE_MAX_OVERSUBTRACTION, p.maxOversubtraction);
    Denoise_setparam(d, VT_DENOISE_TRANSIENT_SENSITIVITY, p.transientSensitivity);
    Denoise_setparam(d, VT_DENOISE_RESIDUAL_SHAPING, p.residualShaping);
    Denoise_setparam(d, VT_DENOISE_ADAPTIVE, p.adaptive ? 1.0f : 0.0f);
    Denoise_setparam(d, VT_DENOISE_NOISE_ONLY, p.noiseOnly ? 1.0f : 0.0f);
}

// A profile file of the command-line tool: this magic, the rate and channel count it was learned
// at (u32 each, little-endian), then the profile buffer.
constexpr char kProfileMagic[8] = {'V', 'T', 'N', 'O', 'I', 'S', 'E', '1'};
// 8 bytes of magic and two 4-byte numbers, 16 in all. The magic is an array of characters without
// a terminating zero, so sizeof counts exactly eight.
constexpr size_t kProfileHeader = sizeof kProfileMagic + 8;

uint32_t readU32(const uint8_t* p) {
    // Assembled byte by byte, so neither the machine's byte order nor the alignment of p matters.
    // The bytes 44 AC 00 00 in hex give 44100.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The profile buffer from learn_noise() bytes or from a tool's profile file, which must have been
// learned at this rate and channel count.
std::vector<uint8_t> profileBytes(py::object profile, int64_t rate, int64_t channels) {
    // Always a full-size buffer, as the library is handed its address without a length. Without a
    // profile it stays zeroed.
    std::vector<uint8_t> buf(Denoise_getnpsize(), 0);
    if (profile.is_none())
        return buf;
    py::buffer_info b;
    try {
        b = py::buffer(profile).request();
    } catch (const py::error_already_set&) {
        fail("profile must be bytes from learn_noise()");
    }
    // Size in bytes for any object with a buffer, so a uint8 array works as well as bytes.
    const size_t n = size_t(b.size) * size_t(b.itemsize);
    const auto* p = static_cast<const uint8_t*>(b.ptr);
    // Length and magic must both match for a tool file. One with the right length but another
    // start falls through to the length error below.
    if (n == kProfileHeader + buf.size() &&
        std::memcmp(p, kProfileMagic, sizeof kProfileMagic) == 0) {
        const uint32_t fileRate = readU32(p + 8), fileChannels = readU32(p + 12);
        if (int64_t(fileRate) != rate || int64_t(fileChannels) != channels)
            fail("the profile was learned at " + std::to_string(fileRate) + " Hz with " +
                 std::to_string(fileChannels) + " channel(s); the audio has " +
                 std::to_string(rate) + " Hz and " + std::to_string(channels));
        std::memcpy(buf.data(), p + kProfileHeader, buf.size());
        return buf;
    }
    // A plain buffer is judged by its length alone here, so the caller has to make sure that it
    // was learned at the same rate and channel count.
    if (n != buf.size())
        fail("profile must be " + std::to_string(buf.size()) +
             " bytes (from learn_noise()) or a profile file of the command-line tool (" +
             std::to_string(kProfileHeader + buf.size()) + " bytes), not " + std::to_string(n));
    std::memcpy(buf.data(), p, n);
    return buf;
}

VtDenoise* newDenoise(int64_t rate, int64_t channels, std::vector<uint8_t>& profile) {
    // The library keeps the address of the profile and writes to it when the handle is deleted.
    // The vector must therefore outlive the handle and must not be resized meanwhile.
    checkChannels("Denoise", channels, 1, 8);
    checkRate("Denoise", rate);
    VtDenoise* h = NewDenoise(int32_t(rate), int32_t(channels), profile.data());
    if (!h)
        throw std::bad_alloc();
    return h;
}

py::bytes learnNoise(py::handle audio, int64_t rate) {
    Audio in = toAudio(audio, "noise_audio");
    if (in.frames == 0)
        fail("noise_audio needs at least one frame of noise");
    std::vector<uint8_t> profile(Denoise_getnpsize(), 0);
    VtDenoise* h = newDenoise(rate, in.channels, profile);
    {
        py::gil_scoped_release nogil;
        // Set before the first block, so the whole input counts towards the profile. The processed
        // output goes to a scratch buffer and is ignored.
        Denoise_setparam(h, VT_DENOISE_LEARN_PROFILE, 1.0f);
        std::vector<float> y(size_t(4096) * in.channels);
        for (int64_t i = 0; i < in.frames; i += 4096)
            Denoise_process(h, in.data + i * in.channels, y.data(),
                            int32_t(std::min<int64_t>(4096, in.frames - i)));
        // Has to happen before the bytes object is made, or that would copy the zeroed starting
        // buffer.
        DeleteDenoise(h); // writes the profile into the buffer
    }
    return py::bytes(reinterpret_cast<const char*>(profile.data()), profile.size());
}

F32 denoiseOnce(py::handle audio, int64_t rate, py::object profile, DenoiseParams p) {
    Audio in = toAudio(audio);
    checkDenoise(p);
    // Declared before the guard, so it is destroyed after it: deleting the handle writes to this
    // buffer even when nobody reads the profile.
    std::vector<uint8_t> buf = profileBytes(profile, rate, in.channels);
    VtDenoise* h = newDenoise(rate, in.channels, buf);
    std::unique_ptr<VtDenoise, void (*)(VtDenoise*)> guard(h, DeleteDenoise);
    F32 o = newAudio(in.frames, in.channels, in.oneD);
    float* dst = o.mutable_data();
    const int C = in.channels;
    py::gil_scoped_release nogil;
    applyDenoise(h, p);
    std::vector<float> tmp(size_t(4096) * C);
    int64_t written = 0;
    // The call returns how many frames it wrote to tmp, fewer than went in at first because of the
    // delay. The minimum keeps the last pieces within the length of the output.
    auto emit = [&](int32_t n) {
        const int64_t k = std::min<int64_t>(n, in.frames - written);
        std::memcpy(dst + written * C, tmp.data(), size_t(k) * C * sizeof(float));
        written += k;
    };
    for (int64_t i = 0; i < in.frames; i += 4096)
        emit(Denoise_process(h, in.data + i * C, tmp.data(),
                             int32_t(std::min<int64_t>(4096, in.frames - i))));
    // Brings the frames still held, at most 2048 of them, which fit in the 4096 frames of tmp.
    // With them the output is as long as the input.
    emit(Denoise_flush(h, tmp.data()));
    if (written < in.frames) // only when memory ran out inside the library
        throw std::bad_alloc();
    return o;
}

class Denoise : public Handle {
  public:
    Denoise(int64_t rate, int64_t channels, py::object profile, DenoiseParams p)
        : Handle("Denoise"), channels_(int(channels)), p_(p) {
        checkDenoise(p_);
        // Stored in the member first and then passed on by address, as the library writes the
        // learned profile there when the handle is released.
        profile_ = profileBytes(profile, rate, channels);
        h_ = newDenoise(rate, channels, profile_);
        applyDenoise(h_, p_);
    }
    ~Denoise() override { release(); }
    F32 process(py::handle block) {
        Audio in = toAudio(block, "block");
        requireChannels(in, channels_, family_);
        F32 o = newAudio(in.frames, channels_, false);
        float* dst = o.mutable_data();
        const int64_t n = run([&] {
            // w counts output frames and i input frames. They differ while the denoiser holds
            // audio back, so output is placed at w to leave no gap.
            int64_t w = 0;
            for (int64_t i = 0; i < in.frames; i += kChunk)
                w += Denoise_process(h_, in.data + i * channels_, dst + w * channels_,
                                     int32_t(std::min(kChunk, in.frames - i)));
            return w;
        });
        // Returns a view of the n frames that were written; the uninitialised rest of the array
        // stays out of sight. n may be 0.
        return o.attr("__getitem__")(py::slice(0, n, 1)).cast<F32>();
    }
    F32 flush() {
        // Room for the full delay of 2048 frames, the most that can still be held. The view is cut
        // to the count that the library returns.
        F32 o = newAudio(2048, channels_, false);
        float* dst = o.mutable_data();
        const int32_t n = run([&] { return Denoise_flush(h_, dst); });
        return o.attr("__getitem__")(py::slice(0, n, 1)).cast<F32>();
    }
    void reset() {
        run([&] { Denoise_reset(h_); });
    }
    void set(int slot, float v) {
        locked([&] { Denoise_setparam(h_, slot, v); });
    }
    void apply() {
        // Validates the complete set, then sends it. The property setters rely on the exception to
        // restore their old value.
        checkDenoise(p_);
        locked([&] { applyDenoise(h_, p_); });
    }
    py::bytes profile() {
        // Copies the buffer as it stands. Until close() that is the starting profile, because the
        // library saves what it learned when the handle is deleted.
        return py::bytes(reinterpret_cast<const char*>(profile_.data()), profile_.size());
    }
    int channels_;
    DenoiseParams p_;
    // Kept apart from p_, as it is a mode of the stream and not one of the settings that apply()
    // sends.
    bool learning_ = false;

  protected:
    void release() override {
        DeleteDenoise(h_); // saves the learned profiles into profile_
        h_ = nullptr;
    }

  private:
    std::vector<uint8_t> profile_;
    VtDenoise* h_ = nullptr;
};

// ---- Declicker ----

struct DeclickParams {
    // 2 (the library's) rewrites several percent of clean music; the tool's 5 leaves it alone.
    float threshold = 5;
    int maxGap = 20, order = 100;
};

void checkDeclick(const DeclickParams& p) {
    // A gap of 0 and an order of 0 are both valid. The order decides the frame length and with it
    // the delay and the cost of a build.
    checkRange("threshold", p.threshold, 0.5, 100, " standard deviations");
    checkRange("max_gap", p.maxGap, 0, 10000, " samples");
    checkRange("order", p.order, 0, 400);
}

// Applies the settings and builds; returns the frame length N (the delay).
int32_t buildDeclicker(VtDeclicker* h, const DeclickParams& p) {
    // The settings have to be in place before the build, since the frame length follows from them.
    Declicker_setparam(h, VT_DECLICKER_THRESHOLD, p.threshold);
    Declicker_setparam(h, VT_DECLICKER_MAX_GAP, float(p.maxGap));
    Declicker_setparam(h, VT_DECLICKER_ORDER, float(p.order));
    // A call with zero frames makes the library build without consuming audio; the pointers are
    // valid but nothing is read or written. Only after it does the delay have a value.
    float none = 0.0f;
    (void)Declicker_process(h, &none, &none, 0);
    const int32_t n = Declicker_getdelay(h);
    // Zero or less means that the build failed, which Python sees as MemoryError. With the default
    // order of 100, N is 8 * 302 = 2416.
    if (n <= 0)
        throw std::bad_alloc();
    return n;
}

VtDeclicker* newDeclicker(int64_t rate, int64_t channels, const DeclickParams& p) {
    // Makes the handle but does not build: callers run buildDeclicker next, and have to free the
    // handle if that throws.
    checkChannels("Declicker", channels, 1, 8);
    checkRate("Declicker", rate);
    checkDeclick(p);
    VtDeclicker* h = NewDeclicker(int32_t(rate), int32_t(channels));
    if (!h)
        throw std::bad_alloc();
    return h;
}

F32 declickOnce(py::handle audio, int64_t rate, DeclickParams p) {
    Audio in = toAudio(audio);
    VtDeclicker* h = newDeclicker(rate, in.channels, p);
    std::unique_ptr<VtDeclicker, void (*)(VtDeclicker*)> guard(h, DeleteDeclicker);
    F32 o = newAudio(in.frames, in.channels, in.oneD);
    float* dst = o.mutable_data();
    const int C = in.channels;
    py::gil_scoped_release nogil;
    const int64_t N = buildDeclicker(h, p), block = 8192;
    // A process call may return its block plus up to N held frames, and the flush up to 2 N, so
    // this size covers both.
    std::vector<float> tmp(size_t(block + 2 * N) * C);
    int64_t written = 0;
    auto emit = [&](int32_t n) {
        const int64_t k = std::min<int64_t>(n, in.frames - written);
        std::memcpy(dst + written * C, tmp.data(), size_t(k) * C * sizeof(float));
        written += k;
    };
    for (int64_t i = 0; i < in.frames; i += block)
        emit(Declicker_process(h, in.data + i * C, tmp.data(),
                               int32_t(std::min<int64_t>(block, in.frames - i))));
    // The flush takes no input here. Together with the process calls it has to bring the output up
    // to the input's length, which the test below confirms.
    emit(Declicker_flush(h, nullptr, tmp.data()));
    if (written < in.frames)
        throw std::bad_alloc();
    return o;
}

class Declicker : public Handle {
  public:
    Declicker(int64_t rate, int64_t channels, DeclickParams p)
        : Handle("Declicker"), channels_(int(channels)), p_(p) {
        h_ = newDeclicker(rate, channels, p_);
        // An exception in a constructor skips the destructor, so the handle is deleted by hand
        // before the error goes on.
        try {
            n_ = buildDeclicker(h_, p_);
        } catch (...) {
            DeleteDeclicker(h_);
            throw;
        }
    }
    ~Declicker() override { release(); }
    F32 process(py::handle block) {
        Audio in = toAudio(block, "block");
        requireChannels(in, channels_, family_);
        Sink out(channels_);
        run([&] {
            // Applies changed settings before any audio goes in. This must come first because it
            // also updates n_, from which the output room is computed.
            rebuild();
            for (int64_t i = 0; i < in.frames; i += kChunk) {
                const int64_t n = std::min(kChunk, in.frames - i);
                out.add(size_t(Declicker_process(h_, in.data + i * channels_,
                                                 out.room(size_t(n + n_)), int32_t(n))));
            }
        });
        return out.array(false);
    }
    F32 flush() {
        Sink out(channels_);
        run([&] {
            // A setting changed just before the flush still triggers a rebuild, and the audio held
            // until then is dropped rather than returned.
            rebuild();
            out.add(size_t(Declicker_flush(h_, nullptr, out.room(size_t(2 * n_)))));
        });
        return out.array(false);
    }
    void reset() {
        run([&] { Declicker_reset(h_); });
    }
    int latency() {
        return run([&] {
            // The delay depends on the order, so a pending change is carried out before the
            // answer. Reading this property can therefore drop held audio.
            rebuild();
            return n_;
        });
    }
    void changed() {
        // Checks at once, so a bad value fails in the setter, but leaves the rebuild to the next
        // call that needs it. Several changes in a row thus cost one build.
        checkDeclick(p_);
        dirty_ = true;
    }
    int channels_;
    DeclickParams p_;

  protected:
    void release() override {
        DeleteDeclicker(h_);
        h_ = nullptr;
    }

  private:
    // A changed setting rebuilds (dropping held audio); N is needed to size the output.
    void rebuild() {
        if (dirty_) {
            n_ = buildDeclicker(h_, p_);
            dirty_ = false;
        }
    }
    VtDeclicker* h_ = nullptr;
    int32_t n_ = 0;
    bool dirty_ = false;
};

// ---- TensionDSP ----

const std::map<std::string, int> kModes = {
    {"vocoder", VT_TENSION_MODE_VOCODER},         {"one_band", VT_TENSION_MODE_ONE_BAND},
    {"three_bands", VT_TENSION_MODE_THREE_BANDS}, {"four_bands", VT_TENSION_MODE_FOUR_BANDS},
    {"six_bands", VT_TENSION_MODE_SIX_BANDS},     {"eleven_bands", VT_TENSION_MODE_ELEVEN_BANDS}};
const std::map<std::string, int> kQualities = {{"fast", VT_TENSION_QUALITY_FAST},
                                               {"normal", VT_TENSION_QUALITY_NORMAL},
                                               {"high", VT_TENSION_QUALITY_HIGH},
                                               {"best", VT_TENSION_QUALITY_BEST}};

int lookup(const std::map<std::string, int>& table, const std::string& name, const char* what) {
    // Serves modes and qualities. The names in the message come from the table, in alphabetical
    // order as std::map sorts its keys, so new entries appear without further work.
    auto it = table.find(name);
    if (it != table.end())
        return it->second;
    std::string names;
    for (const auto& [k, v] : table)
        names += (names.empty() ? "" : ", ") + k;
    fail(std::string(what) + " must be one of " + names + ", not '" + name + "'");
}

struct TensionSettings {
    double duration = 1.0, semitones = 0.0;
    double formant = 1.0;
    // Tells a formant of 1.0 given by the caller from the default, which the value alone cannot
    // do. check() needs this to refuse it together with keepFormants.
    bool formantGiven = false, keepFormants = false;
    bool correctPitch = false;
    // A target of -1 stands for None. check() refuses NaN only and leaves other values to the
    // engine.
    double referenceA4 = 440.0, targetHz = -1.0, smoothing = 0.0, gainDb = 0.0;

    // Twelve semitones double the frequency: 12 gives 2.0, -12 gives 0.5 and 7 about 1.498.
    double pitchFactor() const { return std::pow(2.0, semitones / 12.0); }
    void check() const {
        checkRange("duration", duration, 0.1, 10);
        // The limit is 12 * log2(10), about 39.863, rounded down, so the factor stays just inside
        // 0.1 .. 10. NaN fails the comparison and is refused too.
        if (!(std::fabs(semitones) <= 39.86))
            fail("pitch must lie in -39.86 .. 39.86 semitones (a factor 0.1 .. 10), not " +
                 num(semitones));
        if (formantGiven && keepFormants)
            fail("give either formant or keep_formants, not both");
        checkRange("formant", formant, 0.1, 10);
        checkRange("reference_a4", referenceA4, 400, 500, " Hz");
        checkRange("smoothing", smoothing, 0, 20);
        checkRange("gain_db", gainDb, -90, 24, " dB");
        if (std::isnan(targetHz))
            fail("target_hz must be a number or None");
    }
};

struct Note {
    int32_t code;
    const char* what;
};

// Applies the settings; returns the notes the engine gave (settings that act on band 0 only).
std::vector<Note> applyTension(VtTensionDSP* h, const TensionSettings& s) {
    std::vector<Note> notes;
    // An unusable engine ends the call with an error, and any other code except OK is collected as
    // a note with the setting's name. Nothing here touches Python, so it can run inside
    // Handle::run.
    auto set = [&](int32_t id, double v, const char* what) {
        const int32_t code = TensionDSP_set(h, id, v);
        if (code == VT_TENSION_NO_OBJECT)
            fail("this sample rate and mode cannot be used together (the band sizes would fall "
                 "outside 256 .. 8192 points); try another mode");
        if (code != VT_TENSION_OK)
            notes.push_back({code, what});
    };
    // Keeping the formants means undoing the shift of the envelope: one octave up has the factor
    // 2, so the formant factor becomes 1 / 2. Otherwise the caller's own factor is used.
    const double pitch = s.pitchFactor();
    set(VT_TENSION_DURATION, s.duration, "duration");
    set(VT_TENSION_PITCH, pitch, "pitch");
    set(VT_TENSION_FORMANT, s.keepFormants ? 1.0 / pitch : s.formant, "formant");
    set(VT_TENSION_GAIN_DB, s.gainDb, "gain");
    // These settings are sent only with correction on. Their result codes are not collected, so
    // notes can come from the first four and from switching correction on.
    if (s.correctPitch) {
        set(VT_TENSION_PITCH_CORRECTION, 1, "pitch correction");
        if (s.keepFormants)
            TensionDSP_set(h, VT_TENSION_FORMANT_FOLLOW, 1);
        TensionDSP_set(h, VT_TENSION_REFERENCE_A4, s.referenceA4);
        TensionDSP_set(h, VT_TENSION_TARGET_FREQUENCY, s.targetHz);
        TensionDSP_set(h, VT_TENSION_CORRECTION_SMOOTHING, s.smoothing);
    }
    return notes;
}

void warnNotes(const std::vector<Note>& notes) {
    // Needs the GIL, so it runs after the settings were applied. If the user's warning filter
    // turns warnings into errors, the call reports failure and the Python exception is passed on.
    for (const Note& n : notes) {
        const std::string text = std::string(n.what) +
                                 " acts on the lowest band only in this mode (use mode='vocoder' "
                                 "or 'one_band' for the whole signal)";
        if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0)
            throw py::error_already_set();
    }
}

int tensionMode(py::object mode) {
    // A name is looked up, and anything else is read as a number. The range test relies on the
    // mode constants being consecutive from vocoder to eleven bands.
    if (py::isinstance<py::str>(mode))
        return lookup(kModes, mode.cast<std::string>(), "mode");
    const int m = mode.cast<int>();
    checkRange("mode", m, VT_TENSION_MODE_VOCODER, VT_TENSION_MODE_ELEVEN_BANDS);
    return m;
}
int tensionQuality(py::object quality) {
    // Follows tensionMode: names through the table, numbers checked against the first and last
    // quality constant.
    if (py::isinstance<py::str>(quality))
        return lookup(kQualities, quality.cast<std::string>(), "quality");
    const int q = quality.cast<int>();
    checkRange("quality", q, VT_TENSION_QUALITY_FAST, VT_TENSION_QUALITY_BEST);
    return q;
}

// Input from an array: past its end the engine gets silence, so the tail of the output is
// complete however far the engine reads ahead.
struct ArraySource {
    const float* data;
    int64_t frames, pos = 0;
    int channels;
    static int32_t read(float* out, int32_t frames, void* user) {
        auto* s = static_cast<ArraySource*>(user);
        // Frames still in the array, at most what was asked for. At the end n is 0, the copy does
        // nothing and the whole block is zeroed.
        const int64_t n = std::clamp<int64_t>(s->frames - s->pos, 0, frames);
        std::memcpy(out, s->data + s->pos * s->channels, size_t(n) * s->channels * sizeof(float));
        std::memset(out + n * s->channels, 0, size_t(frames - n) * s->channels * sizeof(float));
        s->pos += n;
        // Reports a full block even when part of it is silence, so the engine does not take it as
        // the end of the stream.
        return frames;
    }
};

F32 stretchOnce(py::handle audio, int64_t rate, TensionSettings s, py::object mode,
                py::object quality, py::object out) {
    Audio in = toAudio(audio);
    checkChannels("stretch", in.channels, 1, 64);
    checkRate("stretch", rate);
    s.check();
    const int m = tensionMode(mode), q = tensionQuality(quality);
    // Rounds to the nearest frame: 1001 frames at 1.25 are 1251.25 and give 1251. The output array
    // and the loop below both use this number.
    const int64_t total = std::llround(double(in.frames) * s.duration);
    F32 o = outputFor(out, total, in.channels, in.oneD);
    separate(in, o);
    float* dst = o.mutable_data();
    // Declared before the engine, which keeps its address, so it is destroyed after the engine.
    // The array behind it is owned by `in`.
    ArraySource source{in.data, in.frames, 0, in.channels};
    std::unique_ptr<VtTensionDSP, void (*)(VtTensionDSP*)> h(
        NewTensionDSP(in.channels, float(rate), m, q, &ArraySource::read, &source),
        DeleteTensionDSP);
    if (!h)
        throw std::bad_alloc();
    // Warnings need the GIL, so this comes before the release below. If one is turned into an
    // error, the smart pointer frees the engine.
    warnNotes(applyTension(h.get(), s));
    py::gil_scoped_release nogil;
    for (int64_t written = 0; written < total;) {
        const auto want = int32_t(std::min<int64_t>(4096, total - written));
        // The source gives full blocks without end, so a short count cannot mean the end of input
        // and is treated as an error.
        if (TensionDSP_process(h.get(), dst + written * in.channels, want) != want)
            throw std::runtime_error("the engine stopped before the end of the output");
        written += want;
    }
    return o;
}

class TensionDSP : public Handle {
  public:
    TensionDSP(py::object source, int64_t rate, int64_t channels, TensionSettings s,
               py::object mode, py::object quality)
        : Handle("TensionDSP"), channels_(checkChannels("TensionDSP", channels, 1, 64)), s_(s) {
        checkRate("TensionDSP", rate);
        s_.check();
        mode_ = tensionMode(mode);
        quality_ = tensionQuality(quality);
        // An array is itself iterable, but by frames. Wrapping it in a tuple makes the iterator
        // deliver it as one block.
        if (py::isinstance<py::array>(source))
            source = py::iter(py::make_tuple(source));
        // Tested before iteration, so an object that is both callable and iterable is called.
        if (PyCallable_Check(source.ptr())) {
            callable_ = true;
        } else {
            try {
                source = py::iter(source);
            } catch (const py::error_already_set&) {
                throw py::type_error("source must be a callable(frames) returning blocks, an "
                                     "iterator of blocks or an array");
            }
        }
        source_ = source;
        // The engine keeps `this` for its callbacks, so the object must stay at its address;
        // Handle forbids copying. channels_ and source_ are set before this point because read()
        // uses them.
        h_ = NewTensionDSP(channels_, float(rate), mode_, quality_, &TensionDSP::read, this);
        if (!h_)
            throw std::bad_alloc();
        // As the destructor does not run after a failed constructor, the engine is deleted here. A
        // warning turned into an error takes this path as well.
        try {
            warnNotes(applyTension(h_, s_));
        } catch (...) {
            DeleteTensionDSP(h_);
            h_ = nullptr;
            throw;
        }
    }
    ~TensionDSP() override { release(); }

    // Up to `frames` output frames; fewer (then none) once round(input x duration) went out.
    F32 process(int64_t frames) {
        if (frames < 0)
            fail("frames must be 0 or more, not " + std::to_string(frames));
        // Made at the requested size before the GIL is released, then cut to the frames received.
        F32 o = newAudio(frames, channels_, false);
        float* dst = o.mutable_data();
        const int64_t got = run([&] {
            int64_t written = 0;
            while (written < frames) {
                int64_t want = std::min<int64_t>(4096, frames - written);
                // The total length is known only once the source has ended. From then on a request
                // is cut to what is still due, and 0 or less ends the loop.
                if (ended_)
                    want = std::min(want, remaining());
                if (want <= 0)
                    break;
                const int32_t n = TensionDSP_process(h_, dst + written * channels_, int32_t(want));
                if (n <= 0)
                    break;
                written += n;
                out_ += n;
            }
            // The input may have ended inside the last call: keep only what belongs.
            if (ended_ && remaining() < 0) {
                // Takes back no more than this call wrote, since earlier frames have already gone
                // to the caller.
                const int64_t over = std::min(-remaining(), written);
                written -= over;
                out_ -= over;
            }
            return written;
        });
        // An exception from the source was stored by read() and is raised here, where the GIL is
        // held again. It is cleared first, so the next call does not raise it once more.
        if (error_) {
            std::exception_ptr e = error_;
            error_ = nullptr;
            std::rethrow_exception(e);
        }
        return o.attr("__getitem__")(py::slice(0, got, 1)).cast<F32>();
    }
    // Back to the start; the source is asked again from wherever it continues.
    void flush(bool full) {
        run([&] {
            TensionDSP_flush(h_, full);
            ended_ = false;
            // Both counters restart together, because remaining() compares them with each other.
            in_ = out_ = 0;
            held_ = F32();
            heldPos_ = 0;
        });
    }
    void reset() { flush(true); }
    void apply() {
        // Notes are carried out of the locked call, as warnings may run Python code and need the
        // GIL.
        s_.check();
        std::vector<Note> notes = locked([&] { return applyTension(h_, s_); });
        warnNotes(notes);
    }
    py::object sourceObject() const { return source_; }
    int channels_;
    TensionSettings s_;
    int mode_ = 0, quality_ = 0;

  protected:
    void release() override {
        DeleteTensionDSP(h_);
        h_ = nullptr;
    }

  private:
    // Output frames still due for the input so far; negative if too many went out. It uses the
    // present duration for all input, so a change in mid-stream also rescales the part already
    // played.
    int64_t remaining() const { return std::llround(double(in_) * s_.duration) - out_; }

    // Called inside TensionDSP_process (GIL released): takes the GIL to ask the source.
    static int32_t read(float* out, int32_t frames, void* user) {
        auto* t = static_cast<TensionDSP*>(user);
        int64_t got = 0;
        // After the end of the source this skips the GIL altogether and delivers silence.
        if (!t->ended_) {
            py::gil_scoped_acquire gil;
            // No exception may pass through the C library's frames, so anything thrown is stored
            // for process(), and the source counts as ended.
            try {
                while (got < frames && !t->ended_) {
                    // The used-up block is dropped before the next is fetched. The loop then
                    // starts over, because a block from an iterator may be empty and another has
                    // to be asked for.
                    if (!t->held_ || t->heldPos_ >= t->held_.shape(0)) {
                        t->held_ = F32();
                        t->heldPos_ = 0;
                        if (!t->next(frames - got))
                            break;
                        continue;
                    }
                    // Copies what fits. A block longer than the request stays in held_, and
                    // heldPos_ marks where the next read goes on.
                    const int64_t n =
                        std::min<int64_t>(t->held_.shape(0) - t->heldPos_, frames - got);
                    std::memcpy(out + got * t->channels_,
                                t->held_.data() + t->heldPos_ * t->channels_,
                                size_t(n) * t->channels_ * sizeof(float));
                    t->heldPos_ += n;
                    got += n;
                }
            } catch (...) {
                t->error_ = std::current_exception();
                t->ended_ = true;
            }
        }
        // Counts real input only. The silence added below is left out, or the output length would
        // grow with how far the engine reads ahead.
        t->in_ += got;
        std::memset(out + got * t->channels_, 0,
                    size_t(frames - got) * t->channels_ * sizeof(float));
        return frames;
    }
    // The next block from the source into held_ (GIL held); false at its end.
    bool next(int64_t wanted) {
        py::object block;
        if (callable_) {
            // The callable is told how many frames are still needed. It may return more, which are
            // kept for later reads, or fewer, and is then asked again.
            block = source_(wanted);
        } else {
            // A null result means the end or an error, and the Python error flag tells which. The
            // returned reference is owned, hence the steal below.
            PyObject* item = PyIter_Next(source_.ptr());
            if (!item) {
                if (PyErr_Occurred())
                    throw py::error_already_set();
                ended_ = true;
                return false;
            }
            block = py::reinterpret_steal<py::object>(item);
        }
        if (block.is_none()) {
            ended_ = true;
            return false;
        }
        // Source blocks go through the same conversion as other audio, so integer blocks are
        // scaled. The channel test follows, as read() copies with the stride of channels_.
        Audio a = toAudio(block, "source block");
        if (a.channels != channels_)
            fail("the source gave a block of " + std::to_string(a.channels) +
                 " channels; the TensionDSP was made for " + std::to_string(channels_));
        // An empty block ends a callable source, which has no other way to stop but None. From an
        // iterator it is passed over, as that signals its end itself.
        if (a.frames == 0 && callable_) {
            ended_ = true;
            return false;
        }
        // Holding the array keeps its memory alive between reads. A flat block becomes (frames,
        // 1), so shape(0) is the frame count either way.
        held_ = a.array;
        if (held_.ndim() == 1)
            held_ = held_.attr("reshape")(a.frames, 1).cast<F32>();
        heldPos_ = 0;
        return true;
    }

    VtTensionDSP* h_ = nullptr;
    py::object source_;
    bool callable_ = false;
    bool ended_ = false;
    // Real input frames received and output frames handed out since the start or the last flush.
    int64_t in_ = 0, out_ = 0;
    F32 held_;
    int64_t heldPos_ = 0;
    // Set inside a callback, and empty while the source works normally.
    std::exception_ptr error_;
};

} // namespace

PYBIND11_MODULE(_velotone, m) {
    m.doc() = "Native layer of velotone: the library's C functions on numpy arrays.";
    m.attr("__version__") = std::to_string(VELOTONE_VERSION_MAJOR) + "." +
                            std::to_string(VELOTONE_VERSION_MINOR) + "." +
                            std::to_string(VELOTONE_VERSION_PATCH);
    m.attr("LIMITER_LATENCY") = int(VT_LIMITER_DELAY_FRAMES);
    // Asked from the library at import, so the Python layer does not repeat the number.
    m.attr("DENOISE_PROFILE_BYTES") = Denoise_getnpsize();

    // One-shot functions (the Python layer gives them their signatures and documentation).
    m.def("limit", &limitOnce);
    m.def("gate", [](py::handle a, int64_t rate, float thr, float att, float rel, float range,
                     float gain, bool inv, py::object out) {
        // Builds the struct by position: the arguments have to follow the member order of
        // GateParams, and the compiler would not notice two swapped floats.
        return gateOnce(a, rate, GateParams{thr, att, rel, range, gain, inv}, out);
    });
    m.def("compress", [](py::handle a, int64_t rate, float thr, float ratio, float knee, float att,
                         float rel, float makeup, bool la, py::object out) {
        // The same positional rule holds here for CompressorParams and below for the denoiser and
        // declicker structs.
        return compressOnce(a, rate, CompressorParams{thr, ratio, knee, att, rel, makeup, la}, out);
    });
    m.def("eq", &eqOnce);
    m.def("biquad", &biquadOnce);
    m.def("mix", &mixOnce);
    m.def("default_matrix", &defaultMatrix);
    m.def("spectrum", &spectrumOnce);
    m.def("magnitude", &magnitude);
    m.def("loudness", &loudnessOnce);
    m.def("tempo", &tempoOnce);
    m.def("key", &keyOnce);
    m.def("time_stretch", &timeStretchOnce);
    m.def("resample", &resampleOnce);
    m.def("learn_noise", &learnNoise);
    m.def("denoise",
          [](py::handle a, int64_t rate, py::object profile, float red, float thr, float smooth,
             float over, float trans, float resid, bool adaptive, bool noiseOnly) {
              return denoiseOnce(
                  a, rate, profile,
                  DenoiseParams{red, thr, smooth, over, trans, resid, adaptive, noiseOnly});
          });
    m.def("declick", [](py::handle a, int64_t rate, float threshold, int maxGap, int order) {
        return declickOnce(a, rate, DeclickParams{threshold, maxGap, order});
    });
    m.def("stretch",
          [](py::handle a, int64_t rate, double duration, double pitch, py::object formant,
             bool keep, py::object mode, py::object quality, bool correct, double a4,
             py::object target, double smoothing, double gainDb, py::object out) {
              // Filled by name, not by position, as the struct has flags that are derived: a
              // formant of None means not given and becomes 1.0, and a target of None becomes -1.
              TensionSettings s;
              s.duration = duration;
              s.semitones = pitch;
              s.formantGiven = !formant.is_none();
              s.formant = s.formantGiven ? formant.cast<double>() : 1.0;
              s.keepFormants = keep;
              s.correctPitch = correct;
              s.referenceA4 = a4;
              s.targetHz = target.is_none() ? -1.0 : target.cast<double>();
              s.smoothing = smoothing;
              s.gainDb = gainDb;
              return stretchOnce(a, rate, s, mode, quality, out);
          });

    const char* processDoc = "process(block, out=None): the block processed, same shape; frames "
                             "(frames, channels) or (frames,) for one channel.";
    const char* latencyDoc = "Delay of the output behind the input, in frames.";

    py::class_<Limiter> limiter(m, "Limiter", R"(Look-ahead peak limiter, 1 to 8 channels.

Limiter(sample_rate, channels, ceiling_db=0.0, threshold_db=0.0, release_ms=25.0)

The output is the input delayed by `latency` (480) frames; flush() returns the held frames.)");
    // Adds close(), closed and use in a with statement. The same helper serves all the classes
    // below.
    bindHandle(limiter);
    limiter
        .def(py::init<int64_t, int64_t, float, float, float>(), py::arg("sample_rate"),
             py::arg("channels"), py::arg("ceiling_db") = 0.0f, py::arg("threshold_db") = 0.0f,
             py::arg("release_ms") = 25.0f)
        .def("process", &Limiter::process, py::arg("block"), py::arg("out") = py::none(),
             processDoc)
        .def("flush", &Limiter::flush, "The 480 frames still held, pushed out with silence.")
        .def("reset", &Limiter::reset, "Clears delay lines and envelopes; keeps the settings.")
        .def_property_readonly(
            "latency", [](Limiter&) { return int(VT_LIMITER_DELAY_FRAMES); }, latencyDoc)
        .def_property_readonly("channels", [](Limiter& l) { return l.channels_; })
        .def_property(
            "ceiling_db", [](Limiter& l) { return l.p_.ceilingDb; },
            [](Limiter& l, float v) {
                // The stored field is passed by reference, and set() writes it after the library
                // accepted the value.
                l.set(VT_LIMITER_CEILING_DB, v, l.p_.ceilingDb, "ceiling_db", -60, 12, " dB");
            },
            "Level limited peaks are brought to, dB (-60 .. 12).")
        .def_property(
            "threshold_db", [](Limiter& l) { return l.p_.thresholdDb; },
            [](Limiter& l, float v) {
                l.set(VT_LIMITER_THRESHOLD_DB, v, l.p_.thresholdDb, "threshold_db", -60, 12, " dB");
            },
            "Input level above which the gain falls, dB (-60 .. 12).")
        .def_property(
            "release_ms", [](Limiter& l) { return l.p_.releaseMs; },
            [](Limiter& l, float v) {
                l.set(VT_LIMITER_RELEASE_MS, v, l.p_.releaseMs, "release_ms", 0.1, 10000, " ms");
            },
            "Release time, ms (0.1 .. 10000).")
        .def_property_readonly(
            "gain_reduction_db", [](Limiter& l) { return l.meter(VT_LIMITER_GAIN_REDUCTION_DB); },
            "Meter: gain reduction of the last frame processed, dB.")
        .def_property_readonly(
            "output_peak_db", [](Limiter& l) { return l.meter(VT_LIMITER_OUTPUT_PEAK_DB); },
            "Meter: output peak of the last block, dB (-160 when silent).");

    py::class_<NoiseGate> gate(m, "NoiseGate",
                               R"(Noise gate (or ducker with invert=True), 1 to 8 channels.

NoiseGate(sample_rate, channels, threshold_db=-60.0, attack_ms=50.0, release_ms=100.0,
          range_db=-50.0, output_gain_db=0.0, invert=False)

No delay. The gate measures its level from the start of each process() call: short blocks
(256 frames) follow the level closely.)");
    bindHandle(gate);
    gate.def(py::init([](int64_t rate, int64_t ch, float thr, float att, float rel, float range,
                         float gain, bool inv) {
                 // pybind11 takes ownership of the returned pointer and deletes it with the Python
                 // object.
                 return new NoiseGate(rate, ch, GateParams{thr, att, rel, range, gain, inv});
             }),
             py::arg("sample_rate"), py::arg("channels"), py::arg("threshold_db") = -60.0f,
             py::arg("attack_ms") = 50.0f, py::arg("release_ms") = 100.0f,
             py::arg("range_db") = -50.0f, py::arg("output_gain_db") = 0.0f,
             py::arg("invert") = false)
        .def("process", &NoiseGate::process, py::arg("block"), py::arg("out") = py::none(),
             processDoc)
        .def(
            "flush",
            [](NoiseGate& g) {
                // There is nothing to fetch, but a closed object should still raise, as it does in
                // the other calls.
                g.checkOpen();
                return newAudio(0, g.channels_, false);
            },
            "Nothing is held: an empty block.")
        .def("reset", &NoiseGate::reset, "Clears the level windows and closes the gate.")
        .def_property_readonly(
            "latency", [](NoiseGate&) { return 0; }, latencyDoc)
        .def_property_readonly("channels", [](NoiseGate& g) { return g.channels_; });
    // Defines one float property from a pointer to its member. The setters capture the name and
    // unit as pointers, which is fine for the literals passed below.
    auto gateProp = [&](const char* name, float GateParams::*field, int slot, double lo, double hi,
                        const char* unit, const char* doc) {
        gate.def_property(
            name, [field](NoiseGate& g) { return g.p_.*field; },
            [=](NoiseGate& g, float v) {
                // Here the check is done for one value, and the field is stored last, so a throw
                // leaves it as it was.
                checkRange(name, v, lo, hi, unit);
                g.set(slot, v);
                g.p_.*field = v;
            },
            doc);
    };
    gateProp("threshold_db", &GateParams::thresholdDb, VT_NGATE_THRESHOLD_DB, -120, 0, " dB",
             "400-sample RMS level that opens the gate, dB (-120 .. 0).");
    gateProp("attack_ms", &GateParams::attackMs, VT_NGATE_ATTACK_MS, 0.1, 10000, " ms",
             "Time to open fully, ms.");
    gateProp("release_ms", &GateParams::releaseMs, VT_NGATE_RELEASE_MS, 0.1, 10000, " ms",
             "Time to close fully, ms.");
    gateProp("range_db", &GateParams::rangeDb, VT_NGATE_RANGE_DB, -50, 0, " dB",
             "Gain of the closed gate, dB (-50: silence).");
    gateProp("output_gain_db", &GateParams::outputGainDb, VT_NGATE_OUTPUT_GAIN_DB, -60, 24, " dB",
             "Gain after the gate, dB.");
    gate.def_property(
        "invert", [](NoiseGate& g) { return g.p_.invert; },
        [](NoiseGate& g, bool v) {
            g.set(VT_NGATE_INVERT, v ? 1.0f : 0.0f);
            g.p_.invert = v;
        },
        "True: a ducker that closes on loud input.");

    py::class_<Compressor> comp(m, "Compressor",
                                R"(Soft-knee compressor with optional 5 ms look-ahead.

Compressor(sample_rate, channels, threshold_db=-10.0, ratio=5.0, knee_db=0.0, attack_ms=30.0,
           release_ms=150.0, makeup_db=0.0, lookahead=False, max_block=4096)

With lookahead=True the output lags the input by `latency` frames (trunc(rate * 0.005)).)");
    bindHandle(comp);
    comp.def(py::init([](int64_t rate, int64_t ch, float thr, float ratio, float knee, float att,
                         float rel, float makeup, bool la, int64_t maxBlock) {
                 return new Compressor(rate, ch, maxBlock,
                                       CompressorParams{thr, ratio, knee, att, rel, makeup, la});
             }),
             py::arg("sample_rate"), py::arg("channels"), py::arg("threshold_db") = -10.0f,
             py::arg("ratio") = 5.0f, py::arg("knee_db") = 0.0f, py::arg("attack_ms") = 30.0f,
             py::arg("release_ms") = 150.0f, py::arg("makeup_db") = 0.0f,
             py::arg("lookahead") = false, py::arg("max_block") = 4096)
        .def("process", &Compressor::process, py::arg("block"), py::arg("out") = py::none(),
             processDoc)
        .def("flush", &Compressor::flush, "The frames the look-ahead still holds.")
        .def("reset", &Compressor::reset, "Clears the envelope and the delay line.")
        .def("curve", &Compressor::curve, py::arg("level_db"),
             "Output level in dB of the static curve (makeup included) for an input level in dB.")
        .def_property_readonly("latency", &Compressor::latency, latencyDoc)
        .def_property_readonly("channels", [](Compressor& c) { return c.channels_; });
    auto compProp = [&](const char* name, float CompressorParams::*field, const char* doc) {
        comp.def_property(
            name, [field](Compressor& c) { return c.p_.*field; },
            [field](Compressor& c, float v) {
                // The value is stored first because apply() checks and sends the whole struct. If
                // that throws, for a bad value or a closed object, the old one is put back before
                // the error goes on.
                const float old = c.p_.*field;
                c.p_.*field = v;
                try {
                    c.apply();
                } catch (...) {
                    c.p_.*field = old;
                    throw;
                }
            },
            doc);
    };
    compProp("threshold_db", &CompressorParams::thresholdDb, "Threshold, dB (-80 .. 0).");
    compProp("ratio", &CompressorParams::ratio, "Ratio:1 (1 .. 100; above 15.9: limiting).");
    compProp("knee_db", &CompressorParams::kneeDb, "Knee width, dB (0: hard knee).");
    compProp("attack_ms", &CompressorParams::attackMs, "Attack time, ms.");
    compProp("release_ms", &CompressorParams::releaseMs, "Release time, ms.");
    compProp("makeup_db", &CompressorParams::makeupDb, "Makeup gain, dB.");
    comp.def_property(
        "lookahead", [](Compressor& c) { return c.p_.lookahead; },
        [](Compressor& c, bool v) {
            // A bool needs no range check. apply() sends it with the others, and `latency` then
            // reports the new delay.
            c.p_.lookahead = v;
            c.apply();
        },
        "5 ms look-ahead on or off.");

    py::class_<EQ> eq(m, "EQ", R"(31-band third-octave equalizer, 1 to 8 channels.

EQ(sample_rate, channels, gains_db=(), output_gain_db=0.0)

gains_db holds up to 31 band gains in dB (-30 .. 30), band 0 (20 Hz) first. No delay.)");
    bindHandle(eq);
    eq.def(py::init<int64_t, int64_t, const std::vector<double>&, float>(), py::arg("sample_rate"),
           py::arg("channels"), py::arg("gains_db") = std::vector<double>{},
           py::arg("output_gain_db") = 0.0f)
        .def("process", &EQ::process, py::arg("block"), py::arg("out") = py::none(), processDoc)
        .def(
            "flush",
            [](EQ& e) {
                // Raises on a closed object before the empty block is made.
                e.checkOpen();
                return newAudio(0, e.channels_, false);
            },
            "Nothing is held: an empty block.")
        .def("reset", &EQ::reset, "Clears the filter state; keeps the settings.")
        .def_property_readonly(
            "latency", [](EQ&) { return 0; }, latencyDoc)
        .def_property_readonly("channels", [](EQ& e) { return e.channels_; })
        .def_property(
            "gains_db", [](EQ& e) { return std::vector<double>(e.gains_.begin(), e.gains_.end()); },
            &EQ::setGains, "The 31 band gains in dB.")
        .def_property(
            "output_gain_db", [](EQ& e) { return e.outputDb_; }, &EQ::setOutput,
            "Gain after the bands, dB (-40 .. 40).");

    py::class_<Biquad> bq(m, "Biquad", R"(One second-order section on up to 64 channels.

Biquad(sample_rate, channels, type, frequency_hz, q=0.707, gain_db=0.0)

type: lowpass, highpass, bandpass, notch, peaking, lowshelf or highshelf. frequency_hz lies
below half the sample rate; q (0.05 .. 50) serves all but the shelves; gain_db (-48 .. 48) the
peaking and shelf types. No delay.)");
    bindHandle(bq);
    bq.def(py::init<int64_t, int64_t, const std::string&, double, double, double>(),
           py::arg("sample_rate"), py::arg("channels"), py::arg("type"), py::arg("frequency_hz"),
           py::arg("q") = 0.707, py::arg("gain_db") = 0.0)
        .def("process", &Biquad::process, py::arg("block"), py::arg("out") = py::none(), processDoc)
        .def(
            "flush",
            [](Biquad& b) {
                b.checkOpen();
                return newAudio(0, b.channels_, false);
            },
            "Nothing is held: an empty block.")
        .def("reset", &Biquad::reset, "Zeroes the filter state; keeps the settings.")
        .def("set", &Biquad::set, py::arg("type"), py::arg("frequency_hz"), py::arg("q") = 0.707,
             py::arg("gain_db") = 0.0, "New settings from the next sample on; state kept.")
        .def_property_readonly(
            "latency", [](Biquad&) { return 0; }, latencyDoc)
        .def_property_readonly("channels", [](Biquad& b) { return b.channels_; })
        .def_property(
            "type", [](Biquad& b) { return b.type_; },
            [](Biquad& b, const std::string& t) {
                // Each of these setters sends the full set with one value replaced, so the
                // combination is checked as a whole by Biquad::set.
                b.set(t, b.s_.frequencyHz, b.s_.q, b.s_.gainDb);
            })
        .def_property(
            "frequency_hz", [](Biquad& b) { return b.s_.frequencyHz; },
            [](Biquad& b, double v) { b.set(b.type_, v, b.s_.q, b.s_.gainDb); })
        .def_property(
            "q", [](Biquad& b) { return b.s_.q; },
            [](Biquad& b, double v) { b.set(b.type_, b.s_.frequencyHz, v, b.s_.gainDb); })
        .def_property(
            "gain_db", [](Biquad& b) { return b.s_.gainDb; },
            [](Biquad& b, double v) { b.set(b.type_, b.s_.frequencyHz, b.s_.q, v); });

    py::class_<Matrix> mx(m, "Matrix", R"(Channel up- and down-mixing by a gain matrix.

Matrix(from_layout, to_layout, matrix=None)

Layouts are names ('5.1', 'stereo', ...) or channel masks; matrix (outputs x inputs) replaces
the default mix of the two layouts. process() maps (frames, inputs) to (frames, outputs).)");
    bindHandle(mx);
    mx.def(py::init<uint64_t, uint64_t, py::object>(), py::arg("from_layout"), py::arg("to_layout"),
           py::arg("matrix") = py::none())
        .def("process", &Matrix::process, py::arg("block"), py::arg("out") = py::none(),
             "process(block, out=None): (frames, inputs) mixed to (frames, outputs).")
        .def(
            "flush",
            [](Matrix& x) {
                // The empty block has the output's channel count, which may differ from the
                // input's.
                x.checkOpen();
                return newAudio(0, x.out_, false);
            },
            "Nothing is held: an empty block.")
        .def(
            "reset", [](Matrix& x) { x.checkOpen(); }, "Nothing to clear: the mix has no state.")
        .def_property_readonly(
            "latency", [](Matrix&) { return 0; }, latencyDoc)
        .def_property_readonly("in_channels", [](Matrix& x) { return x.in_; })
        .def_property_readonly("out_channels", [](Matrix& x) { return x.out_; })
        .def_property_readonly("matrix", &Matrix::gains, "The gains, outputs x inputs.");

    py::class_<FFT> fft(m, "FFT", R"(Single-precision FFT of one size.

FFT(size, kind='real'): real sizes are 32 x k, complex 16 x k, k with no prime factor but 2, 3, 5.
Real spectra are ordered DC, Nyquist, then (re, im) of bins 1 .. size/2 - 1; transforms are
unscaled, so backward(forward(x)) == size * x.)");
    bindHandle(fft);
    fft.def(py::init<int64_t, const std::string&>(), py::arg("size"), py::arg("kind") = "real")
        .def(
            "forward", [](FFT& f, py::handle x) { return f.transform(x, VT_FFT_FORWARD); },
            py::arg("x"), "The forward transform of x (float32 or complex64, shape (size,)).")
        .def(
            "backward", [](FFT& f, py::handle x) { return f.transform(x, VT_FFT_BACKWARD); },
            py::arg("spectrum"), "The backward transform (unscaled).")
        .def(
            "process",
            [](FFT& f, py::handle x, const std::string& direction) {
                // Checked before the comparison below, where any other word would count as
                // backward.
                if (direction != "forward" && direction != "backward")
                    fail("direction must be 'forward' or 'backward'");
                return f.transform(x, direction == "forward" ? VT_FFT_FORWARD : VT_FFT_BACKWARD);
            },
            py::arg("x"), py::arg("direction") = "forward")
        .def_property_readonly("size", [](FFT& f) { return f.size_; })
        .def_property_readonly("kind", [](FFT& f) { return f.complex_ ? "complex" : "real"; })
        .def_static("magnitude", &magnitude, py::arg("spectrum"),
                    "Magnitudes of (re, im) pairs: n/2 values for n floats (for a real spectrum "
                    "the first combines DC and Nyquist).");

    py::class_<Loudness> loud(m, "Loudness", R"(ReplayGain and EBU R128 meters over one stream.

Loudness(sample_rate, channels)

process(block) adds samples; flush() returns a LoudnessResult and starts a new title.)");
    bindHandle(loud);
    loud.def(py::init<int64_t, int64_t>(), py::arg("sample_rate"), py::arg("channels"))
        .def("process", &Loudness::process, py::arg("block"), "Adds a block to the measurement.")
        .def("flush", &Loudness::flush,
             "The LoudnessResult of everything since creation or the last flush; starts anew.")
        .def("reset", &Loudness::reset, "Discards everything measured so far.")
        .def_property_readonly("channels", &Loudness::channels);

    py::class_<BeatTracker> beat(m, "BeatTracker", R"(Tempo of a whole piece in beats per minute.

BeatTracker(sample_rate, channels, min_bpm=60, max_bpm=180, detector='tracker')

detector='tracker' is the library's beat tracker on the mono mix (needs about 7.5 s);
'soundtouch' the SoundTouch detector (up to 16 channels, at least 1000 Hz). process(block)
adds audio; flush() returns the tempo folded by octaves into min_bpm .. max_bpm, or None.)");
    bindHandle(beat);
    beat.def(py::init<int64_t, int64_t, double, double, const std::string&>(),
             py::arg("sample_rate"), py::arg("channels"), py::arg("min_bpm") = 60.0,
             py::arg("max_bpm") = 180.0, py::arg("detector") = "tracker")
        .def("process", &BeatTracker::process, py::arg("block"), "Adds a block to the analysis.")
        .def("flush", &BeatTracker::flush, "The tempo in BPM, or None when none was found.")
        .def("reset", &BeatTracker::reset, "Starts a new analysis.")
        .def_property_readonly("channels", [](BeatTracker& b) { return b.m_.channels; })
        .def_property_readonly("min_bpm", [](BeatTracker& b) { return b.m_.lo; })
        .def_property_readonly("max_bpm", [](BeatTracker& b) { return b.m_.hi; })
        .def_property_readonly("detector", [](BeatTracker& b) { return b.detector_; });

    py::class_<KeyDetector> keyd(m, "KeyDetector",
                                 R"(Musical key of a whole piece (one of 24, or none).

KeyDetector(sample_rate, channels): the rate must be at least 4348 Hz. flush() returns a Key
(name, code, mode) or None for everything written so far; later blocks continue the analysis.)");
    bindHandle(keyd);
    keyd.def(py::init<int64_t, int64_t>(), py::arg("sample_rate"), py::arg("channels"))
        .def("process", &KeyDetector::process, py::arg("block"), "Adds a block to the analysis.")
        .def("flush", &KeyDetector::flush, "The Key so far, or None.")
        .def("reset", &KeyDetector::reset, "Starts a new analysis.")
        .def_property_readonly("channels", &KeyDetector::channels);

    py::class_<TimeStretch> ts(m, "TimeStretch",
                               R"(Tempo, pitch and playback-rate change (SoundTouch).

TimeStretch(sample_rate, channels, tempo=0.0, pitch=0.0, rate=0.0)

tempo and rate are changes in percent (-95 .. 1000), pitch in semitones (-48 .. 48); 1 to 16
channels, up to 192000 Hz. process(block) returns the output ready so far (any length);
flush() the rest.)");
    bindHandle(ts);
    ts.def(py::init<int64_t, int64_t, float, float, float>(), py::arg("sample_rate"),
           py::arg("channels"), py::arg("tempo") = 0.0f, py::arg("pitch") = 0.0f,
           py::arg("rate") = 0.0f)
        .def("process", &TimeStretch::process, py::arg("block"), "Output ready so far.")
        .def("flush", &TimeStretch::flush, "Ends the stream: the remaining output.")
        .def("reset", &TimeStretch::reset, "Discards buffered input and output.")
        .def_property_readonly("channels", [](TimeStretch& t) { return t.st_.channels; })
        .def_property(
            "tempo", [](TimeStretch& t) { return t.tempo_; }, &TimeStretch::setTempo,
            "Tempo change in percent (pitch kept).")
        .def_property(
            "pitch", [](TimeStretch& t) { return t.pitch_; }, &TimeStretch::setPitch,
            "Pitch change in semitones (duration kept).")
        .def_property(
            "rate", [](TimeStretch& t) { return t.rate_; }, &TimeStretch::setRate,
            "Playback-rate change in percent (both change).");

    py::class_<Resampler> rs(m, "Resampler", R"(Sample-rate conversion of a stream.

Resampler(sample_rate, target_rate, channels, engine='soxr')

engine='soxr': libsoxr at 28-bit precision, any pair of rates (1000 .. 768000 Hz);
'rational': the library's own resampler (with g = gcd of the rates, the lower rate / g must be
1, even or a multiple of 3). process(block) returns the output ready so far; flush() the tail.)");
    bindHandle(rs);
    rs.def(py::init<int64_t, int64_t, int64_t, const std::string&>(), py::arg("sample_rate"),
           py::arg("target_rate"), py::arg("channels"), py::arg("engine") = "soxr")
        .def("process", &Resampler::process, py::arg("block"), "Output ready so far.")
        .def("flush", &Resampler::flush, "Ends the stream: the remaining output.")
        .def("reset", &Resampler::reset, "Starts a new stream, discarding what is held.")
        .def_property_readonly("channels", [](Resampler& r) { return r.r_.channels; })
        .def_property_readonly("sample_rate", [](Resampler& r) { return r.r_.inRate; })
        .def_property_readonly("target_rate", [](Resampler& r) { return r.r_.outRate; })
        .def_property_readonly("engine", [](Resampler& r) { return r.engine_; })
        .def_property_readonly(
            "latency", [](Resampler& r) { return r.r_.delay; },
            "Output frames before the input's first: the rational engine's filter delay (the "
            "one-shot resample() drops them), 0 for 'soxr'.");

    py::class_<Denoise> dn(m, "Denoise", R"(Spectral noise reduction, 1 to 8 channels.

Denoise(sample_rate, channels, profile=None, reduction_db=10.0, threshold_db=0.0,
        smoothing_ms=150.0, max_oversubtraction=5.0, transient_sensitivity=1.0,
        residual_shaping=0.0, adaptive=False, noise_only=False)

The output lags by `latency` (2048) frames, which the denoiser drops itself: process() returns
fewer frames at first and flush() the rest, so a stream gives back as many frames as went in.
With learning=True the input is averaged into the noise profile; the profile (bytes) is written
at close(). Without a profile (and not adaptive) the audio passes unchanged.)");
    bindHandle(dn);
    dn.def(py::init([](int64_t rate, int64_t ch, py::object profile, float red, float thr,
                       float smooth, float over, float trans, float resid, bool adaptive,
                       bool noiseOnly) {
               return new Denoise(
                   rate, ch, profile,
                   DenoiseParams{red, thr, smooth, over, trans, resid, adaptive, noiseOnly});
           }),
           py::arg("sample_rate"), py::arg("channels"), py::arg("profile") = py::none(),
           py::arg("reduction_db") = 10.0f, py::arg("threshold_db") = 0.0f,
           py::arg("smoothing_ms") = 150.0f, py::arg("max_oversubtraction") = 5.0f,
           py::arg("transient_sensitivity") = 1.0f, py::arg("residual_shaping") = 0.0f,
           py::arg("adaptive") = false, py::arg("noise_only") = false)
        .def("process", &Denoise::process, py::arg("block"), "Output frames ready (0 .. frames).")
        .def("flush", &Denoise::flush, "Ends the stream: the frames still held.")
        .def("reset", &Denoise::reset, "The next 2048 output frames are dropped again.")
        .def_property_readonly(
            "latency", [](Denoise&) { return 2048; }, latencyDoc)
        .def_property_readonly("channels", [](Denoise& d) { return d.channels_; })
        .def_property_readonly("profile", &Denoise::profile,
                               "The noise-profile bytes (written by close()).")
        .def_property(
            "learning", [](Denoise& d) { return d.learning_; },
            [](Denoise& d, bool v) {
                // The library is switched first and the flag follows, so a closed object does not
                // appear to be learning.
                d.set(VT_DENOISE_LEARN_PROFILE, v ? 1.0f : 0.0f);
                d.learning_ = v;
            },
            "True: blocks are averaged into the profile, output unchanged.")
        .def(
            "reset_profile", [](Denoise& d) { d.set(VT_DENOISE_RESET_PROFILE, 1.0f); },
            "Clears the learned profile at the next process().");
    auto dnProp = [&](const char* name, float DenoiseParams::*field, const char* doc) {
        dn.def_property(
            name, [field](Denoise& d) { return d.p_.*field; },
            [field](Denoise& d, float v) {
                // The same pattern as in the compressor: store, apply the whole set, and restore
                // the old value if that throws.
                const float old = d.p_.*field;
                d.p_.*field = v;
                try {
                    d.apply();
                } catch (...) {
                    d.p_.*field = old;
                    throw;
                }
            },
            doc);
    };
    dnProp("reduction_db", &DenoiseParams::reductionDb, "How far removed noise is lowered, dB.");
    dnProp("threshold_db", &DenoiseParams::thresholdDb,
           "Raises (or lowers) the noise estimate, dB.");
    dnProp("smoothing_ms", &DenoiseParams::smoothingMs, "Smoothing of rising bin power, ms.");
    dnProp("max_oversubtraction", &DenoiseParams::maxOversubtraction,
           "Largest masking-driven over-subtraction (1: off).");
    dnProp("transient_sensitivity", &DenoiseParams::transientSensitivity,
           "Transient sensitivity (1: off, up to 4.9).");
    dnProp("residual_shaping", &DenoiseParams::residualShaping,
           "Flattening of the residual noise, percent.");
    dn.def_property(
          "adaptive", [](Denoise& d) { return d.p_.adaptive; },
          [](Denoise& d, bool v) {
              // Goes through apply() with the other settings; the learning mode is not part of
              // that set and stays as it is.
              d.p_.adaptive = v;
              d.apply();
          },
          "True: the noise is tracked continuously.")
        .def_property(
            "noise_only", [](Denoise& d) { return d.p_.noiseOnly; },
            [](Denoise& d, bool v) {
                d.p_.noiseOnly = v;
                d.apply();
            },
            "True: output only what is removed.");

    py::class_<Declicker> dc(m, "Declicker", R"(Click removal by AR interpolation, 1 to 8 channels.

Declicker(sample_rate, channels, threshold=5.0, max_gap=20, order=100)

Works in frames of N = 8 (3 order + 2) samples and delays by N (`latency`): process() returns
what is ready, flush() the rest. A changed setting drops the held audio and primes again.)");
    bindHandle(dc);
    dc.def(py::init([](int64_t rate, int64_t ch, float thr, int gap, int order) {
               return new Declicker(rate, ch, DeclickParams{thr, gap, order});
           }),
           py::arg("sample_rate"), py::arg("channels"), py::arg("threshold") = 5.0f,
           py::arg("max_gap") = 20, py::arg("order") = 100)
        .def("process", &Declicker::process, py::arg("block"), "Output frames ready.")
        .def("flush", &Declicker::flush, "Ends the stream: the frames still held.")
        .def("reset", &Declicker::reset, "Drops the held audio and history.")
        .def_property_readonly("latency", &Declicker::latency, latencyDoc)
        .def_property_readonly("channels", [](Declicker& d) { return d.channels_; })
        .def_property(
            "threshold", [](Declicker& d) { return d.p_.threshold; },
            [](Declicker& d, float v) {
                // changed() checks the new value and marks the object for a rebuild. The old value
                // returns if it is out of range, and the library is not touched until the next
                // call that needs it.
                const float old = d.p_.threshold;
                d.p_.threshold = v;
                try {
                    d.changed();
                } catch (...) {
                    d.p_.threshold = old;
                    throw;
                }
            },
            "Prediction error that marks a click, in standard deviations (0.5 .. 100).")
        .def_property(
            "max_gap", [](Declicker& d) { return d.p_.maxGap; },
            [](Declicker& d, int v) {
                const int old = d.p_.maxGap;
                d.p_.maxGap = v;
                try {
                    d.changed();
                } catch (...) {
                    d.p_.maxGap = old;
                    throw;
                }
            },
            "Largest distance between two marks that is bridged, samples (0 .. 10000).")
        .def_property(
            "order", [](Declicker& d) { return d.p_.order; },
            [](Declicker& d, int v) {
                // The order sets the frame length, so the latency changes with it: an order of 30
                // gives 8 * 92 = 736 samples.
                const int old = d.p_.order;
                d.p_.order = v;
                try {
                    d.changed();
                } catch (...) {
                    d.p_.order = old;
                    throw;
                }
            },
            "Order parameter q (0 .. 400): AR order 3q + 2.");

    py::class_<TensionDSP> td(m, "TensionDSP",
                              R"(Multi-band time-stretch and pitch-shift pulling its input.

TensionDSP(source, sample_rate, channels, duration=1.0, pitch=0.0, formant=None,
           keep_formants=False, mode='four_bands', quality='normal', correct_pitch=False,
           reference_a4=440.0, target_hz=None, smoothing=0.0, gain_db=0.0)

source is a callable(frames) returning a block of at most that many frames (None or an empty
block at the end), an iterator of blocks, or one array. process(frames) returns up to `frames`
output frames; once the source has ended, the output stops at round(input frames x duration),
then process() returns empty blocks. flush() starts again from the source's current position.)");
    bindHandle(td);
    td.def(
          py::init([](py::object source, int64_t rate, int64_t ch, double duration, double pitch,
                      py::object formant, bool keep, py::object mode, py::object quality,
                      bool correct, double a4, py::object target, double smoothing, double gainDb) {
              // The same translation of None values as in the one-shot function, so both accept
              // the same arguments.
              TensionSettings s;
              s.duration = duration;
              s.semitones = pitch;
              s.formantGiven = !formant.is_none();
              s.formant = s.formantGiven ? formant.cast<double>() : 1.0;
              s.keepFormants = keep;
              s.correctPitch = correct;
              s.referenceA4 = a4;
              s.targetHz = target.is_none() ? -1.0 : target.cast<double>();
              s.smoothing = smoothing;
              s.gainDb = gainDb;
              return new TensionDSP(source, rate, ch, s, mode, quality);
          }),
          py::arg("source"), py::arg("sample_rate"), py::arg("channels"), py::arg("duration") = 1.0,
          py::arg("pitch") = 0.0, py::arg("formant") = py::none(), py::arg("keep_formants") = false,
          py::arg("mode") = "four_bands", py::arg("quality") = "normal",
          py::arg("correct_pitch") = false, py::arg("reference_a4") = 440.0,
          py::arg("target_hz") = py::none(), py::arg("smoothing") = 0.0, py::arg("gain_db") = 0.0)
        .def("process", &TensionDSP::process, py::arg("frames") = 4096,
             "Up to `frames` output frames, shape (n, channels).")
        .def("flush", &TensionDSP::flush, py::arg("full") = true,
             "Back to the start; full=True also restarts the fade-in.")
        .def("reset", &TensionDSP::reset, "The same as flush(full=True).")
        .def_property_readonly("channels", [](TensionDSP& t) { return t.channels_; })
        .def_property_readonly("source", &TensionDSP::sourceObject);
    auto tdProp = [&](const char* name, double TensionSettings::*field, const char* doc) {
        td.def_property(
            name, [field](TensionDSP& t) { return t.s_.*field; },
            [field](TensionDSP& t, double v) {
                // Stores, applies and restores on failure. The check covers the whole struct, so a
                // value is judged together with the other settings, and notes may come up as
                // warnings.
                const double old = t.s_.*field;
                t.s_.*field = v;
                try {
                    t.apply();
                } catch (...) {
                    t.s_.*field = old;
                    throw;
                }
            },
            doc);
    };
    // A new duration applies to the length of the whole stream since its start, because
    // remaining() multiplies all input by it.
    tdProp("duration", &TensionSettings::duration, "Duration factor (0.1 .. 10).");
    tdProp("pitch", &TensionSettings::semitones, "Pitch shift in semitones.");
    tdProp("formant", &TensionSettings::formant, "Spectral-envelope factor (0.1 .. 10).");
    tdProp("gain_db", &TensionSettings::gainDb, "Output gain, dB (-90 .. 24).");
    tdProp("reference_a4", &TensionSettings::referenceA4,
           "Tuning of the notes for correct_pitch, Hz (400 .. 500).");
    tdProp("smoothing", &TensionSettings::smoothing,
           "Smoothing of the pitch correction, 0 (instant) .. 20.");
}
