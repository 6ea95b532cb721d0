#pragma once

// Reads a SampleRing at any rate near 1:1 by linear interpolation between neighbouring frames:
// the resampling from the phone's clock to the device's. Render thread only; lock-free;
// allocates nothing.

#include <cstddef>
#include <cstdint>

#include "sample_ring.h"

namespace vocari {

class LinearResampler {
  public:
    // Steps are held to this, above the most usable clocks and trim give (about 4: each clock's
    // ratio is taken only within 0.5 to 2), so that a chunk's input always fits the scratch.
    static constexpr double kMaxStep = 4.5;

    // Starts at the ring's oldest frame: takes it and the next as the pair to interpolate
    // between (silence for any the ring does not have).
    void start(SampleRing& ring);

    // Writes up to `frames` interleaved stereo frames to `out`, advancing `step` input frames
    // per output frame. Returns how many it wrote; fewer than `frames` when the ring ran dry,
    // and then the frame at that index was written too but has no successor to lean on.
    std::size_t render(SampleRing& ring, float* out, std::size_t frames, double step);

    // Forgets the position: the next start begins afresh.
    void reset();

    // Where between the current pair of input frames the next output frame lies, 0 to 1.
    double phase() const { return static_cast<double>(phase_) * 0x1p-32; }

  private:
    // Output frames are made in chunks. Each chunk's input is taken from the ring in one move of
    // its read index, and never more than the chunk consumes, so nothing is held back between
    // callbacks.
    static constexpr std::size_t kChunkFrames = 256;
    static constexpr std::size_t kScratchFrames =
        2 + static_cast<std::size_t>(kChunkFrames * kMaxStep) + 1;

    // The position in 32.32 fixed point: the integer part counts input frames, so a chunk's
    // input is known before it is played and every output frame's place is computed on its own,
    // not carried from the one before (as a floating-point sum would have to be, to agree).
    uint32_t phase_ = 0;
    // The current pair of input frames, then the chunk's input taken from the ring.
    float scratch_[2 * kScratchFrames] = {};
};

}  // namespace vocari
