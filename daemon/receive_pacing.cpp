/*
 * Counts the phones' wake-ups and the other datagrams as they arrive, folds those counts into
 * exponentially decaying rates when the queue is taken, and decides in plan whether to sleep until
 * just before the next render callback or to wait on the socket. paced_ carries the last decision,
 * so that plan can apply separate thresholds for entering and leaving pacing.
 */
#include "receive_pacing.h"

#include <algorithm>
#include <cmath>

namespace vocari {

double ReceivePacing::decayed(double rate, int64_t now) const {
    // Before the first take, or when time has not moved forward, the rate is returned undecayed.
    // Otherwise, with rateSeconds 1, a rate one second old is scaled by exp(-1), about 0.37.
    if (lastNs_ == 0 || now <= lastNs_) {
        return rate;
    }
    return rate * std::exp(-static_cast<double>(now - lastNs_) / 1e9 / config_.rateSeconds);
}

void ReceivePacing::arrived(int64_t receivedNs, bool phone) {
    if (!phone) {
        ++others_;
        return;
    }
    // A phone datagram starts a new burst if it is the first one, comes more than burstGapNs after
    // the last, or carries an earlier time. With a 0.5 ms gap, receipts at 0, 0.3 and 1.0 ms count
    // as two bursts.
    if (lastPhoneReceivedNs_ == 0 || receivedNs - lastPhoneReceivedNs_ > config_.burstGapNs ||
        receivedNs < lastPhoneReceivedNs_) {
        ++bursts_;
    }
    lastPhoneReceivedNs_ = receivedNs;
}

void ReceivePacing::taken(int64_t now) {
    // Exponentially decaying counts: each wake-up or datagram adds 1 / rateSeconds to its rate,
    // which decays with that time constant.
    rate_ = rate(now) + static_cast<double>(bursts_) / config_.rateSeconds;
    foreignRate_ = foreignRate(now) + static_cast<double>(others_) / config_.rateSeconds;
    bursts_ = 0;
    others_ = 0;
    // max keeps the decay reference from moving backwards.
    lastNs_ = std::max(lastNs_, now);
}

ReceivePacing::Plan ReceivePacing::plan(int64_t now, int64_t lastRenderNs, int64_t periodNs,
                                        int64_t feedDeadlineNs) {
    // With a 10 ms period and renderAlivePeriods 4, a last callback 35 ms old counts as rendering,
    // but one 45 ms old does not.
    const bool rendering = lastRenderNs != 0 && periodNs > 0 && now >= lastRenderNs &&
                           static_cast<double>(now - lastRenderNs) <=
                               config_.renderAlivePeriods * static_cast<double>(periodNs);
    if (!rendering) {
        paced_ = false;
        return {false, feedDeadlineNs};
    }
    const double perCallback = rate(now) * static_cast<double>(periodNs) / 1e9;
    const double foreignPerCallback = foreignRate(now) * static_cast<double>(periodNs) / 1e9;
    // Hysteresis: entering pacing needs more than 3 wake-ups per callback, while staying paced
    // needs at least 2.
    paced_ = foreignPerCallback <= config_.foreignAbovePerCallback &&
             (paced_ ? perCallback >= config_.eventBelowPerCallback
                     : perCallback > config_.pacedAbovePerCallback);
    if (!paced_) {
        return {false, feedDeadlineNs};
    }
    // The first drain time after now: just before the next callback the render will run.
    const int64_t periods = (now - lastRenderNs + config_.leadNs) / periodNs + 1;
    int64_t wake = lastRenderNs + periods * periodNs - config_.leadNs;
    if (feedDeadlineNs != 0) {
        wake = std::min(wake, feedDeadlineNs);
    }
    // A wake time already past, such as an overdue feed deadline, becomes now, which means take
    // the queue at once.
    return {true, std::max(wake, now)};
}

}  // namespace vocari
