// Shared base of the polymorphic families (DSP, BPM, BPM2, Loudness): one virtual destructor, so
// a single deleting entry releases an object of any of them.
#pragma once

namespace velotone {

class PolymorphicObject {
  public:
    PolymorphicObject() = default;
    PolymorphicObject(const PolymorphicObject&) = delete;
    PolymorphicObject& operator=(const PolymorphicObject&) = delete;
    virtual ~PolymorphicObject() = default;
};

// Destroys and frees obj through its virtual destructor; NULL does nothing.
void deletePolymorphic(PolymorphicObject* obj) noexcept;

} // namespace velotone
