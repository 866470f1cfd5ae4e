// The one boundary between the exported C functions and the internal classes: handle conversion
// and exception containment. Every extern "C" shim goes through these helpers.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "frame/polymorphic.h"

namespace velotone::capi {

// Polymorphic families travel as a pointer to their shared base, so the one deleting entry is
// well defined whatever the family of the handle.
template <class T, class H> H* toHandle(T* obj) noexcept {
    if constexpr (std::is_base_of_v<PolymorphicObject, T>) {
        return reinterpret_cast<H*>(static_cast<PolymorphicObject*>(obj));
    } else {
        return reinterpret_cast<H*>(obj);
    }
}

template <class T, class H> T* fromHandle(H* h) noexcept {
    if constexpr (std::is_base_of_v<PolymorphicObject, T>) {
        return static_cast<T*>(reinterpret_cast<PolymorphicObject*>(h));
    } else {
        return reinterpret_cast<T*>(h);
    }
}

// NULL on a bad configuration (the constructor throws) or when memory runs out.
template <class H, class T, class... A> H* create(A&&... args) noexcept {
    try {
        return toHandle<T, H>(new T(std::forward<A>(args)...));
    } catch (...) {
        return nullptr;
    }
}

// Runs f on the object; a null handle or any exception gives the family's "no result" value.
template <class T, class H, class R, class F> R callOr(H* h, R noResult, F&& f) noexcept {
    if (h == nullptr)
        return noResult;
    try {
        return f(*fromHandle<T>(h));
    } catch (...) {
        return noResult;
    }
}

template <class T, class H, class F> void call(H* h, F&& f) noexcept {
    callOr<T>(h, 0, [&](T& obj) {
        f(obj);
        return 0;
    });
}

// Stateless exports: contain exceptions, return noResult.
template <class R, class F> R guardOr(R noResult, F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        return noResult;
    }
}

template <class F> void guard(F&& f) noexcept {
    guardOr(0, [&] {
        f();
        return 0;
    });
}

template <class T, class H> void destroy(H* h) noexcept {
    if constexpr (std::is_base_of_v<PolymorphicObject, T>) {
        deletePolymorphic(reinterpret_cast<PolymorphicObject*>(h));
    } else {
        delete fromHandle<T>(h); // NULL: no-op; destructors do not throw
    }
}

} // namespace velotone::capi
