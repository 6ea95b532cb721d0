/*
 * Keeps up to kCapacity copied AUDIO packets in fixed slots, with a parallel array of used flags
 * and a running count. hold copies a packet into the first free slot; next and newest search every
 * used slot by sequence distance forward from a given number; release frees the slot a returned
 * pointer names, which stays valid until then.
 */
#include "packet_stash.h"

#include <algorithm>
#include <cstring>

namespace vocari {

bool PacketStash::hold(const protocol::AudioHeader& header, std::span<const uint8_t> payload,
                       int64_t arrivalNs) {
    if (count_ == kCapacity || payload.size() > kMaxPayload || holds(header.sequence)) {
        return false;
    }
    // A free slot is always found here, because a full stash was turned away above.
    const auto free = std::find(used_.begin(), used_.end(), false);
    Held& slot = slots_[static_cast<size_t>(free - used_.begin())];
    slot.header = header;
    slot.arrivalNs = arrivalNs;
    slot.length = payload.size();
    std::memcpy(slot.payload.data(), payload.data(), payload.size());
    *free = true;
    ++count_;
    return true;
}

bool PacketStash::holds(uint32_t sequence) const {
    for (size_t i = 0; i < kCapacity; ++i) {
        if (used_[i] && slots_[i].header.sequence == sequence) {
            return true;
        }
    }
    return false;
}

const PacketStash::Held* PacketStash::nearest(uint32_t after, bool furthest) const {
    const Held* found = nullptr;
    if (count_ == 0) {
        return found;
    }
    uint32_t foundDistance = 0;
    for (size_t i = 0; i < kCapacity; ++i) {
        // Unsigned subtraction measures forward with wrap-around: with `after` 0xFFFFFFFE,
        // sequence 1 is at distance 3 while 0xFFFFFFF0 is at 0xFFFFFFF2, so packets behind `after`
        // rank as the furthest.
        const uint32_t distance = slots_[i].header.sequence - after;
        if (used_[i] && (found == nullptr ||
                         (furthest ? distance > foundDistance : distance < foundDistance))) {
            found = &slots_[i];
            foundDistance = distance;
        }
    }
    return found;
}

const PacketStash::Held* PacketStash::newest(uint32_t after) const {
    return nearest(after, true);
}

const PacketStash::Held* PacketStash::next(uint32_t after) const {
    return nearest(after, false);
}

void PacketStash::release(const Held* held) {
    // The slot index comes from the pointer's offset into slots_; releasing an already free slot
    // leaves the count unchanged.
    const auto index = static_cast<size_t>(held - slots_.data());
    if (index < kCapacity && used_[index]) {
        used_[index] = false;
        --count_;
    }
}

}  // namespace vocari
