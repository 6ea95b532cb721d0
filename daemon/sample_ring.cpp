#include "sample_ring.h"

#include <algorithm>
#include <cstring>

namespace vocari {

namespace {

uint64_t wholeFrames(uint64_t floats) {
    return floats & ~uint64_t{1};
}

constexpr auto kOrder = std::memory_order_seq_cst;

}  // namespace

SampleRing::SampleRing() : data_(kCapacity, 0.0f) {}

uint64_t SampleRing::oldestInUse() const {
    // The read index first (see the top of sample_ring.h).
    const uint64_t r = readIndex_.load(kOrder);
    return std::min(r, readingFrom_.load(kOrder));
}

std::size_t SampleRing::write(const float* samples, std::size_t n) {
    const uint64_t w = writeIndex_.load(std::memory_order_relaxed);
    const uint64_t free = kCapacity - 1 - (w - oldestInUse());
    const uint64_t count = wholeFrames(std::min<uint64_t>(n, free));
    const uint64_t at = w & kMask;
    const uint64_t first = std::min(count, kCapacity - at);
    std::memcpy(data_.data() + at, samples, first * sizeof(float));
    std::memcpy(data_.data(), samples + first, (count - first) * sizeof(float));
    writeIndex_.store(w + count, std::memory_order_release);
    return static_cast<std::size_t>(count);
}

bool SampleRing::trimBacklog() {
    const uint64_t w = writeIndex_.load(std::memory_order_relaxed);
    uint64_t r = readIndex_.load(kOrder);
    if (w - r <= kBacklogLimit) {
        return false;
    }
    while (w - r > kBacklogKeep) {
        if (readIndex_.compare_exchange_weak(r, w - kBacklogKeep, kOrder, kOrder)) {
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
    uint64_t r = readIndex_.load(kOrder);
    for (;;) {
        // Posted and checked: from here on the writer leaves the slots from r on alone.
        readingFrom_.store(r, kOrder);
        const uint64_t current = readIndex_.load(kOrder);
        if (current != r) {
            r = current;
            continue;
        }
        const uint64_t w = writeIndex_.load(std::memory_order_acquire);
        const uint64_t frames = std::min<uint64_t>((w - r) / 2, maxFrames);
        if (frames == 0) {
            readingFrom_.store(kNotReading, kOrder);
            return 0;
        }
        const uint64_t at = r & kMask;
        const uint64_t count = 2 * frames;
        const uint64_t first = std::min(count, kCapacity - at);
        std::memcpy(out, data_.data() + at, first * sizeof(float));
        std::memcpy(out + first, data_.data(), (count - first) * sizeof(float));
        // A failed swap: the writer cut meanwhile, and what was copied is dropped audio.
        const bool claimed = readIndex_.compare_exchange_strong(r, r + count, kOrder, kOrder);
        if (claimed) {
            readingFrom_.store(kNotReading, kOrder);
            return static_cast<std::size_t>(frames);
        }
    }
}

void SampleRing::dropOldest(uint64_t keep) {
    uint64_t r = readIndex_.load(kOrder);
    for (;;) {
        const uint64_t w = writeIndex_.load(std::memory_order_acquire);
        if (w - r <= keep) {
            return;
        }
        if (readIndex_.compare_exchange_weak(r, w - keep, kOrder, kOrder)) {
            return;
        }
    }
}

void SampleRing::discardAll() {
    dropOldest(0);
}

uint64_t SampleRing::depth() const {
    // The write index first: a read index loaded later can only be closer to it, so the
    // difference never exceeds the capacity.
    const uint64_t w = writeIndex_.load(std::memory_order_acquire);
    const uint64_t r = readIndex_.load(std::memory_order_acquire);
    return r > w ? 0 : w - r;
}

}  // namespace vocari
