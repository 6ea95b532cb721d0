/*
 * Bridges a phone's RFCOMM channel to a TCP connection to a daemon on the loopback address. A
 * three-second timer tick either waits on a channel that is opening, or retries one that timed
 * out. Otherwise it runs an SDP query on the chosen device, or on the next connected paired device
 * in turn. A finished query updates the offer list and, for the chosen address, opens a channel.
 * Frames read from the channel answer a link test, open or close the local connection, or carry
 * data into it, while a reader thread posts the daemon's replies back to the main loop as data
 * frames. State changes reach the start() callback on a later turn of the main loop.
 */
#include "rfcomm_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <QPointer>
#include <QSettings>
#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace vocari::app {

namespace {

// Period of the timer; each tick moves the search, open or retry one step on.
constexpr int kTickMs = 3000;
// How long an RFCOMM open may stay pending before a tick tears it down and searches again.
constexpr auto kOpenTimeout = std::chrono::seconds(8);
// Size of each recv by the local reader thread, so one data frame sent to the phone carries at
// most this many bytes.
constexpr size_t kLocalBuffer = 2048;
// Send timeout on the local socket, in seconds, applied through SO_SNDTIMEO.
constexpr time_t kLocalSendLimitSeconds = 1;
// QSettings key under which the chosen address survives between runs.
const QString kChosenKey = QStringLiteral("btDevice");

// Formats into a 512-byte buffer, so longer output is cut to 511 characters.
std::string format(const char* pattern, auto... values) {
    char line[512];
    std::snprintf(line, sizeof line, pattern, values...);
    return line;
}

}  // namespace

// Any collaborator left empty is replaced with a system default, and a saved choice is read back;
// the timer is only configured here and starts in start().
RfcommBridge::RfcommBridge(std::unique_ptr<bt::Bluetooth> bluetooth, uint16_t port, LineSink log,
                           Clock now)
    : bluetooth_(std::move(bluetooth)), port_(port), log_(std::move(log)), now_(std::move(now)) {
    if (!bluetooth_) {
        // The default Bluetooth is built with main_, the same object the reader thread posts
        // through to reach the main loop.
        bluetooth_ = bt::systemBluetooth(main_);
    }
    if (!log_) {
        log_ = [](const std::string& line) { syslog(LOG_NOTICE, "%s", line.c_str()); };
    }
    if (!now_) {
        now_ = [] { return std::chrono::steady_clock::now(); };
    }
    // An empty stored value counts as no choice at all.
    const QString kept = QSettings().value(kChosenKey).toString();
    if (!kept.isEmpty()) {
        chosenAddress_ = kept.toStdString();
    }
    timer_.setInterval(kTickMs);
    connect(&timer_, &QTimer::timeout, this, &RfcommBridge::tick);
}

// teardown runs first, which clears the channel's delegate and joins the reader thread before the
// objects it relies on are released.
RfcommBridge::~RfcommBridge() {
    teardown();
    channel_.reset();
    device_.reset();
    bluetooth_.reset();  // its channels post no more once it is gone
}

// Gives nullopt both for an address the system does not know and for a device without a name.
std::optional<std::string> RfcommBridge::systemName(const std::string& address) const {
    const auto device = bluetooth_->deviceWithAddress(address);
    return device ? device->name() : std::nullopt;
}

// Falls back in order: "phone" with no choice, then the device's system name, then the bare
// address.
std::string RfcommBridge::chosenName() const {
    if (!chosenAddress_) {
        return "phone";
    }
    return systemName(*chosenAddress_).value_or(*chosenAddress_);
}

// Named from device_, the device last queried or opened, rather than from the chosen address.
std::string RfcommBridge::phoneName() const {
    const std::optional<std::string> name = device_ ? device_->name() : std::nullopt;
    return name.value_or("phone");
}

void RfcommBridge::log(const std::string& line) const {
    log_("Vocari: " + line);
}

// The first tick runs at once instead of three seconds after the timer starts.
void RfcommBridge::start(std::function<void(const BtState&)> onChange) {
    onChange_ = std::move(onChange);
    setState(chosenAddress_ ? BtState{BtState::Kind::Searching, chosenName()}
                            : BtState{BtState::Kind::NoDevice, {}});
    timer_.start();
    tick();
}

// The timer stops before teardown so that no tick can reopen a channel afterwards.
void RfcommBridge::stop() {
    timer_.stop();
    teardown();
    setState({BtState::Kind::Off, {}});
}

// Choosing the address already chosen keeps the current channel. Any other choice tears down,
// persists or removes the key, and searches at once.
void RfcommBridge::choose(const std::optional<std::string>& address) {
    if (address == chosenAddress_) {
        return;
    }
    teardown();
    chosenAddress_ = address;
    QSettings settings;
    if (address) {
        settings.setValue(kChosenKey, QString::fromStdString(*address));
    } else {
        settings.remove(kChosenKey);
    }
    setState(address ? BtState{BtState::Kind::Searching, chosenName()}
                     : BtState{BtState::Kind::NoDevice, {}});
    tick();
}

// Only real changes are announced. The queued lambda carries a copy, so the listener sees each
// state as it was set even if another change follows before the main loop runs it.
void RfcommBridge::setState(BtState state) {
    if (state == state_) {
        return;
    }
    state_ = std::move(state);
    // Heard on a later turn of the main loop, and not at all once the bridge is gone.
    QMetaObject::invokeMethod(
        this,
        [this, announced = state_] {
            if (onChange_) {
                onChange_(announced);
            }
        },
        Qt::QueuedConnection);
}

// A pending channel blocks new queries until it opens or exceeds kOpenTimeout; with no channel,
// the chosen device is queried, or else the sweep goes on.
void RfcommBridge::tick() {
    if (channel_) {
        // For example, opened at t and ticking at t+9 s gives 9 s > 8 s, so the open is abandoned;
        // with no open time recorded, a pending channel is left alone.
        if (channelOpen_ || !openedAt_ || now_() - *openedAt_ <= kOpenTimeout) {
            return;  // open, or still opening within its time
        }
        log("RFCOMM open timed out, retrying");
        teardown();
        // Both the channel and the device's connection are closed before the search resumes below
        // in the same tick.
        if (device_) {
            device_->closeConnection();
        }
        setState({BtState::Kind::Searching, phoneName()});
    }
    if (chosenAddress_) {
        if (auto device = bluetooth_->deviceWithAddress(*chosenAddress_)) {
            device_ = device;
            // QPointer makes a query that completes after the bridge is destroyed do nothing.
            QPointer<RfcommBridge> self(this);
            device->performSdpQuery([self, device](int status) {
                if (self) {
                    self->sdpQueryComplete(device, status);
                }
            });
            return;
        }
    }
    // Sweep: one connected paired device is queried per tick, so all of them are visited over
    // several ticks.
    std::vector<std::shared_ptr<bt::Device>> connected;
    for (const auto& device : bluetooth_->pairedDevices()) {
        if (device->isConnected()) {
            connected.push_back(device);
        }
    }
    // With nothing connected, no offer can be current, so the list is emptied.
    if (connected.empty()) {
        offering_.clear();
        return;
    }
    // Modulo keeps the index valid as the list shrinks: index 2 with two devices now connected
    // gives (2+1)%2 = 1.
    sweepIndex_ = (sweepIndex_ + 1) % static_cast<int>(connected.size());
    const auto device = connected[static_cast<size_t>(sweepIndex_)];
    QPointer<RfcommBridge> self(this);
    device->performSdpQuery([self, device](int status) {
        if (self) {
            self->sdpQueryComplete(device, status);
        }
    });
}

// Records what a device offers, and opens a channel when the device is the chosen one.
void RfcommBridge::sdpQueryComplete(const std::shared_ptr<bt::Device>& device, int status) {
    log(format("SDP query for %s -> %d", device ? device->name().value_or("?").c_str() : "?",
               status));
    if (!device || status != 0) {
        // A query still out when a channel opened (a real SDP query can outlast a tick) says
        // nothing about the link the phone is now testing or streaming over.
        if (!channel_) {
            setState({BtState::Kind::Searching, chosenName()});
        }
        return;
    }
    // A channel already open or opening is not disturbed by a later query result.
    if (channel_) {
        return;
    }
    const std::optional<bt::ServiceRecord> record = device->serviceRecordFor(bt::kServiceUuid);
    const std::optional<std::string> address = device->addressString();
    if (address) {
        // Erasing before re-adding keeps one offer per address, and drops a device that no longer
        // has the service record.
        std::erase_if(offering_, [&](const BtOffer& offer) { return offer.address == *address; });
        if (record) {
            offering_.push_back({*address, device->name().value_or(*address)});
        }
    }
    // The optional comparison is false when there is no choice, so only the chosen device gets a
    // channel.
    if (address && address == chosenAddress_) {
        openChannel(device);
    }
    // Unlike setState, this calls the listener at once, and even when state_ has not changed,
    // after offering_ may have changed.
    if (onChange_) {
        onChange_(state_);
    }
}

// Candidates are the nonzero RFCOMM channels of Vocari records, highest first. For example {5,3,5}
// sorts to {5,5,3} and dedups to {5,3}; attempt_ 0 picks 5, 1 picks 3, 2 picks 5 again, so each
// retry tries the next number.
void RfcommBridge::openChannel(const std::shared_ptr<bt::Device>& device) {
    std::vector<int> numbers;
    for (const bt::ServiceRecord& record : device->services()) {
        if (record.offersVocari() && record.rfcommChannel && *record.rfcommChannel != 0) {
            numbers.push_back(*record.rfcommChannel);
        }
    }
    std::sort(numbers.begin(), numbers.end(), std::greater<>());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    const std::string name = device->name().value_or("?");
    if (numbers.empty()) {
        log(name + " has no Vocari service");
        setState({BtState::Kind::Searching, device->name().value_or("phone")});
        return;
    }
    const int number = numbers[static_cast<size_t>(attempt_) % numbers.size()];
    ++attempt_;
    std::shared_ptr<bt::Channel> channel;
    // The bridge is the channel's delegate; results arrive through rfcommChannelOpenComplete,
    // rfcommChannelData and rfcommChannelClosed.
    const int status = device->openRfcommChannelAsync(static_cast<uint8_t>(number), this, channel);
    if (status != 0 || !channel) {
        log(format("channel %d refused (%d)", number, status));
        setState({BtState::Kind::Searching, device->name().value_or("phone")});
        return;
    }
    std::string candidates;
    for (const int n : numbers) {
        if (!candidates.empty()) {
            candidates += ',';
        }
        candidates += std::to_string(n);
    }
    log(format("opening RFCOMM channel %d on %s (of %s)", number, name.c_str(),
               candidates.c_str()));
    // A new channel starts with an empty frame buffer and probe count; openedAt_ starts the clock
    // that tick checks against kOpenTimeout.
    channel_ = std::move(channel);
    openedAt_ = now_();
    channelOpen_ = false;
    inbox_.clear();
    probeBytes_ = 0;
}

// A failed open is torn down so the next tick starts a fresh query and attempt.
void RfcommBridge::rfcommChannelOpenComplete(bt::Channel&, int status) {
    log(format("RFCOMM open -> %d", status));
    channelOpen_ = status == 0;
    if (status != 0) {
        setState({BtState::Kind::Searching, phoneName()});
        teardown();
    }
}

// A Failed state is kept so its message stays shown after the channel goes.
void RfcommBridge::rfcommChannelClosed(bt::Channel&) {
    teardown();
    if (state_.kind != BtState::Kind::Failed) {
        setState(chosenAddress_ ? BtState{BtState::Kind::Searching, phoneName()}
                                : BtState{BtState::Kind::NoDevice, {}});
    }
}

// closeLocal runs first and joins the reader. The delegate is cleared before closing, so nothing
// this channel reports afterwards reaches the bridge.
void RfcommBridge::teardown() {
    closeLocal();
    if (channel_) {
        channel_->setDelegate(nullptr);
        channel_->closeChannel();
    }
    channel_.reset();
    channelOpen_ = false;
    openedAt_.reset();
    inbox_.clear();
}

// Bytes are buffered, because one delivery may hold part of a frame or several frames.
void RfcommBridge::rfcommChannelData(bt::Channel&, const uint8_t* data, size_t length) {
    if (data == nullptr || length == 0) {
        return;
    }
    inbox_.append(data, length);
    drainInbox();
}

void RfcommBridge::drainInbox() {
    uint8_t type = 0;
    std::vector<uint8_t> payload;
    // The loop checks channel_ each pass, since handleFrame may tear down and empty inbox_ partway
    // through.
    while (channel_) {
        const BtFrameReader::Result result = inbox_.next(type, payload);
        if (result == BtFrameReader::Result::NeedMore) {
            return;
        }
        // A frame longer than the reader accepts cannot be resynchronised, so the link is dropped.
        if (result == BtFrameReader::Result::TooLong) {
            setState({BtState::Kind::Failed, "bad frame from the phone"});
            teardown();
            return;
        }
        handleFrame(type, payload);
    }
}

void RfcommBridge::handleFrame(uint8_t type, const std::vector<uint8_t>& payload) {
    switch (type) {
        case bt_frame::kHello:
            log(format("bridge v%d", payload.empty() ? 0 : payload.front()));
            break;
        case bt_frame::kTestStart:
            // The ack goes out before the count resets; every fill frame after it adds its payload
            // size.
            send(bt_frame::kTestAck, {});
            probeBytes_ = 0;
            log("link test started");
            setState({BtState::Kind::Testing, phoneName()});
            break;
        case bt_frame::kTestFill:
            // The count is 32-bit and wraps past 4 GiB.
            probeBytes_ += static_cast<uint32_t>(payload.size());
            break;
        case bt_frame::kTestEnd:
            // Sent big-endian: 70000 bytes = 0x00011170 goes out as 00 01 11 70.
            send(bt_frame::kTestResult,
                 {static_cast<uint8_t>(probeBytes_ >> 24), static_cast<uint8_t>(probeBytes_ >> 16),
                  static_cast<uint8_t>(probeBytes_ >> 8), static_cast<uint8_t>(probeBytes_)});
            log(format("link test received %u bytes", probeBytes_));
            break;
        case bt_frame::kAttach:
            // Each attach replaces any earlier local connection with a new one.
            if (connectLocal()) {
                log("engine attached, bridged into vocarid");
                setState({BtState::Kind::Live, phoneName()});
            } else {
                log("vocarid is not accepting connections");
                setState({BtState::Kind::Failed, "the receiver is not accepting connections"});
            }
            break;
        case bt_frame::kDetach:
            log("engine detached");
            closeLocal();
            setState({BtState::Kind::Searching, phoneName()});
            break;
        case bt_frame::kData:
            // Data arriving with no local connection is dropped. EINTR retries, and any other
            // failure, including the one-second send timeout, drops the rest of the payload.
            for (size_t written = 0; localFd_ >= 0 && written < payload.size();) {
                const ssize_t sent = ::send(localFd_, payload.data() + written,
                                            payload.size() - written, MSG_NOSIGNAL);
                if (sent < 0 && errno == EINTR) {
                    continue;
                }
                if (sent <= 0) {
                    break;  // the rest of this payload is dropped
                }
                written += static_cast<size_t>(sent);
            }
            break;
        // An unknown frame type ends the link with Failed.
        default:
            setState({BtState::Kind::Failed, "unexpected data from the phone"});
            teardown();
            break;
    }
}

// Frames are cut to the channel's MTU and written piece by piece; nothing is sent once the channel
// is gone.
void RfcommBridge::send(uint8_t type, const std::vector<uint8_t>& payload) {
    if (!channel_) {
        return;
    }
    const std::vector<uint8_t> frame = encodeBtFrame(type, payload.data(), payload.size());
    writeInPieces(frame, channel_->mtu(), [this](const uint8_t* bytes, size_t length) {
        channel_->writeSync(bytes, length);
    });
}

bool RfcommBridge::connectLocal() {
    closeLocal();  // a second attach replaces the first connection
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The relay writes on the main thread: a daemon that stops reading costs the audio it is
    // not taking, never a frozen menu.
    const timeval limit{kLocalSendLimitSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    localFd_ = fd;
    // Each connection gets its own generation; closeLocal bumps it again, so an end notice from an
    // older reader never matches.
    const uint64_t generation = ++localGeneration_;
    QPointer<RfcommBridge> self(this);
    // The thread uses only main_ from the bridge; every other member is touched through posted
    // lambdas on the main loop.
    localReader_ = std::thread([this, self, fd, generation] {
        pthread_setname_np(pthread_self(), "vocari.bt.local");
        std::vector<uint8_t> buffer(kLocalBuffer);
        while (true) {
            const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            std::vector<uint8_t> bytes(buffer.begin(), buffer.begin() + got);
            // Each chunk the daemon sends becomes one data frame, sent from the main loop if the
            // bridge still exists.
            main_.post([self, bytes = std::move(bytes)] {
                if (self) {
                    self->send(bt_frame::kData, bytes);
                }
            });
        }
        // When recv ends, whether by close, error or shutdown, the thread posts one end notice
        // tagged with its generation.
        main_.post([self, generation] {
            if (self) {
                self->localEnded(generation);
            }
        });
    });
    return true;
}

void RfcommBridge::closeLocal() {
    if (localFd_ >= 0) {
        // The reader wakes from its read, posts its end (which finds a newer generation or no
        // connection, and does nothing) and finishes.
        ::shutdown(localFd_, SHUT_RDWR);
    }
    // Joining before close keeps the descriptor open for as long as the reader can still use it.
    if (localReader_.joinable()) {
        localReader_.join();
    }
    if (localFd_ >= 0) {
        ::close(localFd_);
        localFd_ = -1;
    }
    // The generation is bumped even with no connection, so any end notice still queued is ignored.
    ++localGeneration_;
}

// Handles the daemon closing its side. With the channel still up, the state goes back to Searching
// until the phone attaches again.
void RfcommBridge::localEnded(uint64_t generation) {
    if (generation != localGeneration_ || localFd_ < 0) {
        return;  // a detach, a teardown or a newer attach got there first
    }
    closeLocal();
    if (channel_) {
        setState({BtState::Kind::Searching, phoneName()});
    }
}

}  // namespace vocari::app
