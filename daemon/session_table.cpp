/*
 * Keeps a fixed table of phone sessions that receiving threads claim, the status thread times out
 * and frees, and the render thread reads. A claim runs under the table mutex: it closes a stale
 * session from the same address, picks the first Free slot and a stereo pair (the address's old
 * pair first), waits out threads still inside a SessionUse, resets the slot and bumps its
 * generation before publishing Active. A session leaves through close (Active to Closing) and is
 * freed (Closing to Free) by releaseIfRenderIdle or releaseClosing. Pins read from a text file
 * move connected phones between pairs, swapping with whoever held the target pair.
 */
#include "session_table.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace vocari {

namespace {

template <size_t N>
void copyText(std::array<char, N>& into, std::string_view text) {
    // Keeps at most N - 1 bytes and zero-fills the rest, so the array always ends in '\0'; with N
    // = 24, a 30-byte text keeps 23 bytes and one terminator.
    const size_t length = std::min(text.size(), N - 1);
    std::memcpy(into.data(), text.data(), length);
    std::fill(into.begin() + static_cast<std::ptrdiff_t>(length), into.end(), '\0');
}

}  // namespace

// The header declares ring before jitter, so the ring is constructed before the consumer that is
// handed it.
Session::Session(int slotIndex, double sampleRate, double initialTargetMs)
    : clock(sampleRate),
      jitter(std::make_unique<JitterConsumer>(ring, sampleRate, initialTargetMs)),
      index(slotIndex) {}

// The decoder is destroyed only if one was ever set; resetForNewPeer keeps it, so it lives as long
// as the slot.
Session::~Session() {
    if (decoder != nullptr) {
        opus_decoder_destroy(decoder);
    }
}

// The decoder is reset, not destroyed, so its allocation and decoderChannels carry over to the
// next phone.
void Session::resetForNewPeer() {
    jitter->resetForNewPeer();
    clock.reset();
    ptp.reset();
    if (decoder != nullptr) {
        opus_decoder_ctl(decoder, OPUS_RESET_STATE);
    }
    lastSeq = 0;
    haveLastSeq = false;
    playedMask = 0;
    lastFrames = 0;
    concealedInRow = 0;
    stretchedFrames = 0;
    stash.clear();
    lastLateArrivalNs = 0;
    feedLateWorstNs = 0;
    feedLatePreviousNs = 0;
    feedLateWindowNs = 0;
    plannedFeedNs = 0;
    underrunsSeen = 0;
    isOpus.store(false);
    lastAudioNs.store(0);
    packets.store(0);
    rttMs.store(0.0);
    netDelayMs.store(0.0);
    netDelayValid.store(false);
    // Cleared before peer_, and peerAddress checks this flag first, so no reader takes the zeroed
    // word for a real address.
    hasPeer.store(false);
    peer_.store(0);
    tcpSocket.store(-1);
    // With an empty name, closeFor prints "?" as the label.
    setName("");
}

// Only the first caller on an Active slot sees true; a Free or already Closing slot gives false,
// which is how closeFor avoids a second announcement.
bool Session::close() {
    SessionState expected = SessionState::Active;
    return state.compare_exchange_strong(expected, SessionState::Closing);
}

// The caller must not hold a use of this slot itself, since its own count would keep this loop
// spinning forever.
void Session::waitForUsers() const {
    while (users_.load() != 0) {
        std::this_thread::yield();
    }
}

// A null claim counts nothing and stays invalid. Otherwise the count is raised even when the use
// turns out invalid, and the destructor drops it either way. A claim of generation 4 on a slot
// since reclaimed as generation 5 is invalid even though the slot is Active.
SessionUse::SessionUse(const SessionClaim& claim, Need need) : session_(claim.session) {
    if (session_ == nullptr) {
        return;
    }
    session_->users_.fetch_add(1);
    const SessionState state = session_->state.load();
    // Need::Current also accepts Closing; a Free slot is never valid.
    const bool stateOk =
        state == SessionState::Active || (need == Need::Current && state == SessionState::Closing);
    valid_ = stateOk && session_->generation() == claim.generation;
}

SessionUse::~SessionUse() {
    if (session_ != nullptr) {
        // The release pairs with the load in waitForUsers, so a claimer that sees zero also sees
        // everything this holder wrote.
        session_->users_.fetch_sub(1, std::memory_order_release);
    }
}

// The name is read only by the caller whose close won. Slots are printed from 1, so index 0 shows
// as "phone 1".
bool Session::closeFor(const char* cause, LineSink& out) {
    if (!close()) {
        return false;
    }
    const std::string label = name();
    printLine(out, "phone %d (%s) disconnected: %s\n", index + 1,
              label.empty() ? "?" : label.c_str(), cause);
    return true;
}

std::string Session::name() const {
    // The copy is taken under the lock and name_ is always terminated by copyText, so a reader
    // never gets a half-written name.
    std::lock_guard lock(textMutex_);
    return name_.data();
}

void Session::setName(std::string_view text) {
    std::lock_guard lock(textMutex_);
    copyText(name_, text);
}

std::string Session::phoneName() const {
    std::lock_guard lock(textMutex_);
    return phoneName_.data();
}

void Session::setPhoneName(std::string_view text) {
    std::lock_guard lock(textMutex_);
    copyText(phoneName_, text);
}

std::optional<PeerAddress> Session::peerAddress() const {
    // The acquire pairs with the release in setPeer, so once the flag reads true, the address
    // stored before it is visible.
    if (!hasPeer.load(std::memory_order_acquire)) {
        return std::nullopt;
    }
    return PeerAddress::unpack(peer_.load(std::memory_order_relaxed));
}

void Session::setPeer(PeerAddress peer) {
    // The address is stored first and the flag second; the reverse order could expose a stale
    // address.
    peer_.store(peer.pack(), std::memory_order_relaxed);
    hasPeer.store(true, std::memory_order_release);
}

// Each line is split at its first '='. strtoul and strtol read leading digits and stop at other
// characters, so "12=3\r" gives device 12 and pair 3, while an ID with no digits becomes 0 and is
// skipped. A last line without '\n' is still read.
std::vector<ChannelPin> parseChannelPins(std::string_view text, int pairs) {
    std::vector<ChannelPin> pins;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string line(text.substr(start, end - start));
        start = end + 1;
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string idText = line.substr(0, equals);
        const auto deviceId = static_cast<uint32_t>(std::strtoul(idText.c_str(), nullptr, 10));
        const auto pair = static_cast<int>(std::strtol(line.c_str() + equals + 1, nullptr, 10));
        // The unsigned compare also rejects negative pairs. With pairs 8, "7=8" and "7=-1" are
        // dropped and "7=7" is kept.
        if (deviceId == 0 || static_cast<unsigned>(pair) >= static_cast<unsigned>(pairs)) {
            continue;
        }
        pins.push_back({deviceId, pair});
    }
    return pins;
}

// An empty file gives an empty string, not nullopt. fgets returns at most 255 characters per
// piece, and the pieces are joined back into the whole text.
std::optional<std::string> readChannelsFile(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return std::nullopt;
    }
    std::string content;
    char piece[256];
    while (std::fgets(piece, sizeof piece, file) != nullptr) {
        content += piece;
    }
    std::fclose(file);
    return content;
}

// sessions_ is filled only here, so the Session pointers handed out in claims stay valid for the
// table's whole life.
SessionTable::SessionTable(double sampleRate, double initialTargetMs) {
    for (int i = 0; i < kSlots; ++i) {
        sessions_.push_back(std::make_unique<Session>(i, sampleRate, initialTargetMs));
    }
}

SessionClaim SessionTable::claimSlot(int firstPair, int pairs, uint32_t key, int64_t now) {
    std::lock_guard lock(mutex_);
    // Only address claims reclaim: an Active session from the same address with no audio yet, or
    // none for at least 1 s, is closed so this reconnect can take its pair. TCP claims have key 0
    // and never do.
    if (key != 0) {
        for (auto& s : sessions_) {
            const int64_t lastAudio = s->lastAudioNs.load();
            if (s->isActive() && s->claimKey.load() == key &&
                (lastAudio == 0 || now - lastAudio >= kStaleForReclaimNs)) {
                s->close();
            }
        }
    }
    std::optional<int> preferred;
    // claimKey survives a release, so any slot in any state that last held this address can give
    // the preferred pair. A slot on channel 6 gives pair 3, used only if pairs > 3.
    if (key != 0) {
        for (auto& s : sessions_) {
            if (s->claimKey.load() == key && s->channel.load() / 2 < pairs) {
                preferred = s->channel.load() / 2;
                break;
            }
        }
    }
    Session* slot = nullptr;
    // The first Free slot in index order is taken. A stale session closed above is Closing, not
    // Free, so it is not reused in the same call.
    for (auto& s : sessions_) {
        if (s->state.load(std::memory_order_acquire) == SessionState::Free) {
            slot = s.get();
            break;
        }
    }
    if (slot == nullptr) {
        return {};
    }
    // Only Active sessions occupy a pair, and a pair is matched through its first channel, 2 *
    // pair.
    auto pairInUse = [&](int pair) {
        return std::any_of(sessions_.begin(), sessions_.end(), [&](const auto& s) {
            return s->isActive() && s->channel.load() == 2 * pair;
        });
    };
    std::optional<int> chosen;
    if (preferred && !pairInUse(*preferred)) {
        chosen = preferred;
    } else {
        // max(pairs, 1) avoids a modulo by zero. The scan wraps from firstPair: firstPair 3 with
        // pairs 4 tries 3, 0, 1, 2. With pairs 0, pair 0 is still tried.
        const int n = std::max(pairs, 1);
        for (int i = 0; i < n && !chosen; ++i) {
            const int pair = (firstPair + i) % n;
            if (!pairInUse(pair)) {
                chosen = pair;
            }
        }
    }
    if (!chosen) {
        return {};
    }
    // The slot is still Free here, so any thread that counted itself in after this point backs
    // out; waiting for the count to drain keeps a late holder of the old claim from writing into
    // the new phone's fields.
    slot->waitForUsers();
    slot->resetForNewPeer();
    slot->channel.store(2 * *chosen);
    slot->claimKey.store(key);
    // The new generation is stored before Active, so a use that sees Active also sees the new
    // number. Older claims, say generation 4 against a new 5, then fail.
    const uint32_t generation = slot->generation_.load() + 1;
    slot->generation_.store(generation);
    slot->state.store(SessionState::Active);
    return {slot, generation};
}

// The generation is read before the state and address are checked, with no lock. If the slot is
// reclaimed in between, the claim carries the older number and a SessionUse on it fails instead of
// reaching the new phone.
SessionClaim SessionTable::findByPeer(PeerAddress peer) {
    for (auto& s : sessions_) {
        const uint32_t generation = s->generation();
        if (s->isActive() && s->peerAddress() == peer) {
            return {s.get(), generation};
        }
    }
    return {};
}

// Same ordering as findByPeer: the generation is read first, so a slot reclaimed mid-check yields
// a claim whose use fails.
SessionClaim SessionTable::findByDeviceId(uint32_t deviceId) {
    for (auto& s : sessions_) {
        const uint32_t generation = s->generation();
        if (s->isActive() && s->deviceId.load() == deviceId) {
            return {s.get(), generation};
        }
    }
    return {};
}

// claimKey starts at 0 and TCP claims store 0, so key 0 matches any slot never claimed from an
// address.
bool SessionTable::claimedBefore(uint32_t key) const {
    return std::any_of(sessions_.begin(), sessions_.end(),
                       [&](const auto& s) { return s->claimKey.load() == key; });
}

// Order matters. Sessions closed for silence become Closing and can be freed in the same pass if
// rendering is idle, and pins then see only the sessions still Active.
void SessionTable::housekeeping(int64_t now, const std::string& channelsPath, int pairs,
                                LineSink& out) {
    closeSilentSessions(now, out);
    releaseIfRenderIdle(now);
    if (const auto pins = readChannelsFile(channelsPath)) {
        applyChannelPins(*pins, pairs, out);
    }
}

void SessionTable::closeSilentSessions(int64_t now, LineSink& out) {
    for (auto& s : sessions_) {
        // Held across the check and the close, so a slot that changes hands in between is
        // never closed for the silence of the phone that left it.
        const SessionUse use({s.get(), s->generation()});
        const int64_t lastAudio = s->lastAudioNs.load();
        // A lastAudio of 0 means no audio has come yet, and such a session is never timed out
        // here. The limit is strict: exactly 5 s of silence stays open, while 5'000'000'001 ns
        // closes.
        if (!use || lastAudio == 0 || now - lastAudio <= kAudioTimeoutNs) {
            continue;
        }
        // closeFor returns false when another cause closed the session first, so only one
        // disconnect line is printed.
        s->closeFor("no audio for 5 s", out);
    }
}

void SessionTable::releaseIfRenderIdle(int64_t now) {
    // Under the mutex no claim can turn a slot seen Closing here into another claim's Closing.
    std::lock_guard lock(mutex_);
    // Only slots already Closing before the render epoch is read: a callback that started
    // earlier may still be pulling a slot closed after that read.
    std::array<bool, kSlots> closing{};
    for (int i = 0; i < kSlots; ++i) {
        // The Closing set is taken before the epoch and last render time are read. A slot that
        // becomes Closing after this snapshot waits for the next pass.
        closing[static_cast<size_t>(i)] = session(i).state.load() == SessionState::Closing;
    }
    // An odd epoch means a callback is in progress, so nothing is freed.
    const bool rendering = (renderEpoch_.load() & 1) != 0;
    const int64_t lastRender = lastRenderNs.load();
    // A lastRender of 0 means no callback has ever run, which counts as idle. A callback 0.4 s ago
    // keeps every slot Closing for now.
    if (rendering || (lastRender != 0 && now - lastRender < kRenderIdleNs)) {
        return;
    }
    for (int i = 0; i < kSlots; ++i) {
        SessionState expected = SessionState::Closing;
        if (closing[static_cast<size_t>(i)]) {
            // The compare-and-swap leaves alone a slot that releaseClosing on the render thread
            // freed meanwhile.
            session(i).state.compare_exchange_strong(expected, SessionState::Free);
        }
    }
}

// Uses no lock, only one compare-and-swap per slot. A slot that is not Closing, or that another
// thread freed first, is left as it is.
void SessionTable::releaseClosing() {
    for (auto& s : sessions_) {
        SessionState expected = SessionState::Closing;
        s->state.compare_exchange_strong(expected, SessionState::Free);
    }
}

void SessionTable::applyChannelPins(std::string_view content, int pairs, LineSink& out) {
    // Unchanged text is skipped, so the once-a-second housekeeping neither repeats moves nor
    // prints the pin line again.
    if (content == appliedPins_) {
        return;
    }
    // The text is recorded before the moves. A pin whose phone is not connected yet is therefore
    // not retried until the file changes.
    appliedPins_ = content;
    for (const ChannelPin& pin : parseChannelPins(content, pairs)) {
        movePin(pin, out);
    }
}

void SessionTable::movePin(const ChannelPin& pin, LineSink& out) {
    {
        std::lock_guard lock(mutex_);
        // Only a connected phone is moved: a Free or Closing slot that still carries the ID
        // belongs to an earlier connection, and moving it could put two phones on one pair.
        const auto pinned = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& s) {
            return s->isActive() && s->deviceId.load() == pin.deviceId;
        });
        if (pinned == sessions_.end()) {
            return;
        }
        // This is a swap. With the pinned phone on channel 0 and pin pair 2, the target is channel
        // 4, and any other Active phone on 4 is moved to 0.
        const int target = 2 * pin.pair;
        const int old = (*pinned)->channel.load();
        if (old != target) {
            for (auto& s : sessions_) {
                if (s.get() != pinned->get() && s->isActive() && s->channel.load() == target) {
                    s->channel.store(old);
                }
            }
            (*pinned)->channel.store(target);
        }
    }
    // Printed after the lock is released, including when the phone was already on the target.
    // Nothing is printed when no Active phone has the device ID.
    printLine(out, "channel pin: device %u -> channels %d-%d\n", pin.deviceId, 2 * pin.pair + 1,
              2 * pin.pair + 2);
}

// Only Active slots count; Closing ones are left out even while they are still being rendered.
int SessionTable::activeCount() const {
    return static_cast<int>(std::count_if(sessions_.begin(), sessions_.end(),
                                          [](const auto& s) { return s->isActive(); }));
}

}  // namespace vocari
