/*
 * Implements the two-thread ring described in the header. Each frame is one 64-bit slot holding
 * both float bits, and indices count floats, so a frame index is the float index halved. write
 * fills slots and then publishes the write index. takeFrames copies the slots first and then
 * claims them by compare-and-swap, retrying from the index the failed swap returns. trimBacklog,
 * dropOldest and discardAll move the read index forward by the same kind of swap.
 */
#include "sample_ring.h"

#include <algorithm>
#include <cstring>

namespace vocari {

namespace {

// Clears the lowest bit, rounding a float count down to whole frames: 5 becomes 4.
uint64_t wholeFrames(uint64_t floats) {
    return floats & ~uint64_t{1};
}

// A relaxed atomic access per slot: ordering comes from the index loads and stores around it.
uint64_t loadFrame(const uint64_t& slot) {
    return std::atomic_ref<const uint64_t>(slot).load(std::memory_order_relaxed);
}

void storeFrame(uint64_t& slot, uint64_t bits) {
    std::atomic_ref<uint64_t>(slot).store(bits, std::memory_order_relaxed);
}

// Frames [from, from + count) of the ring (frame indices, `count` at most the capacity), in at
// most two pieces where the ring wraps.
template <typename Piece>
void forEachPiece(uint64_t from, uint64_t count, Piece piece) {
    // 65536 frames, a power of two, so masking wraps the index. Example: from 65534 with count 4
    // gives the pieces (65534, 0, 2) and (0, 2, 2). Without a wrap, the second piece has length 0.
    constexpr uint64_t kFrames = SampleRing::kCapacity / 2;
    const uint64_t at = from & (kFrames - 1);
    const uint64_t first = std::min(count, kFrames - at);
    piece(at, uint64_t{0}, first);
    piece(uint64_t{0}, first, count - first);
}

}  // namespace

// One zeroed 64-bit slot per frame, 65536 in all.
SampleRing::SampleRing() : frames_(kCapacity / 2, 0) {}

std::size_t SampleRing::write(const float* samples, std::size_t n) {
    const uint64_t w = writeIndex_.load(std::memory_order_relaxed);
    const uint64_t r = readIndex_.load(std::memory_order_acquire);
    // One float is always left unused. With 131070 queued, free is 1, which rounds down to 0, so
    // nothing is written.
    const uint64_t free = kCapacity - 1 - (w - r);
    const uint64_t count = wholeFrames(std::min<uint64_t>(n, free));
    forEachPiece(w / 2, count / 2, [&](uint64_t slot, uint64_t done, uint64_t length) {
        for (uint64_t i = 0; i < length; ++i) {
            uint64_t bits;
            std::memcpy(&bits, samples + 2 * (done + i), sizeof bits);
            storeFrame(frames_[slot + i], bits);
        }
    });
    // The release store publishes the slots written above before the reader can see the new index.
    writeIndex_.store(w + count, std::memory_order_release);
    return static_cast<std::size_t>(count);
}

bool SampleRing::trimBacklog() {
    const uint64_t w = writeIndex_.load(std::memory_order_relaxed);
    uint64_t r = readIndex_.load(std::memory_order_acquire);
    // Above 67200 floats queued, the backlog is cut to the newest 28800; at or below the limit it
    // is left alone.
    if (w - r <= kBacklogLimit) {
        return false;
    }
    // A failed swap reloads r. If the reader has meanwhile brought the backlog down to
    // kBacklogKeep or less, the loop ends without a cut.
    while (w - r > kBacklogKeep) {
        if (readIndex_.compare_exchange_weak(r, w - kBacklogKeep, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
            return true;
        }
    }
    return false;
}

bool SampleRing::takeFrame(double frame[2]) {
    float taken[2];
    if (takeFrames(taken, 1) == 0) {
        return false;
    }
    frame[0] = taken[0];
    frame[1] = taken[1];
    return true;
}

std::size_t SampleRing::takeFrames(float* out, std::size_t maxFrames) {
    uint64_t r = readIndex_.load(std::memory_order_acquire);
    for (;;) {
        const uint64_t w = writeIndex_.load(std::memory_order_acquire);
        // Frames ready are the queued floats halved, capped at maxFrames; with nothing queued,
        // nothing is read.
        const uint64_t frames = std::min<uint64_t>((w - r) / 2, maxFrames);
        if (frames == 0) {
            return 0;
        }
        forEachPiece(r / 2, frames, [&](uint64_t slot, uint64_t done, uint64_t length) {
            for (uint64_t i = 0; i < length; ++i) {
                const uint64_t bits = loadFrame(frames_[slot + i]);
                std::memcpy(out + 2 * (done + i), &bits, sizeof bits);
            }
        });
        // Release: the writer refills these slots only after it has seen the index move past.
        if (readIndex_.compare_exchange_weak(r, r + 2 * frames, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
            return static_cast<std::size_t>(frames);
        }
    }
}

void SampleRing::dropOldest(uint64_t keep) {
    uint64_t r = readIndex_.load(std::memory_order_acquire);
    for (;;) {
        const uint64_t w = writeIndex_.load(std::memory_order_acquire);
        // keep is in floats; a ring already holding keep or fewer is left as it is.
        if (w - r <= keep) {
            return;
        }
        if (readIndex_.compare_exchange_weak(r, w - keep, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
            return;
        }
    }
}

void SampleRing::discardAll() {
    // Keeping zero moves the read index up to the write index read at the swap.
    dropOldest(0);
}

uint64_t SampleRing::depth() const {
    // The write index first: a read index loaded later can only be closer to it, so the
    // difference never exceeds the capacity.
    const uint64_t w = writeIndex_.load(std::memory_order_acquire);
    const uint64_t r = readIndex_.load(std::memory_order_acquire);
    // The guard returns 0 for any read index seen ahead of the write index.
    return r > w ? 0 : w - r;
}

}  // namespace vocari
