// Host callbacks of the TensionDSP engine. The public header declares the same two typedefs
// (identical redeclarations are valid C++), so internal code needs only this header.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Writes up to `frames` interleaved frames into the buffer and returns the number written;
// 0 or less ends the input. The buffer belongs to the engine.
typedef int32_t (*TensionReadCallback)(float* interleaved, int32_t frames, void* user);

// Told the input position (in frames) the engine reads at; any return value is ignored.
typedef void (*TensionPositionCallback)(int32_t position, void* user);

#ifdef __cplusplus
}
#endif
