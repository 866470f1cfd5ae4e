// Ownership of a C handle: HandlePtr<&DeleteLimiter> is a std::unique_ptr<VtLimiter> that
// releases through the family's Delete function. Families whose Delete takes void* name the
// handle type: HandlePtr<&DeleteLoudness, VtLoudness>.
#pragma once

#include <memory>

namespace testsupport {

template <class F> struct HandleOf {};
template <class H> struct HandleOf<void (*)(H*)> { using type = H; };

template <auto Delete> struct DeleteWith {
    template <class H> void operator()(H* h) const noexcept { Delete(h); }
};

template <auto Delete, class H = typename HandleOf<decltype(Delete)>::type>
using HandlePtr = std::unique_ptr<H, DeleteWith<Delete>>;

} // namespace testsupport
