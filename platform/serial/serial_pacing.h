// A model of the transmit line: bytes leave one after another at the line
// rate. The serial layer keeps a writer at most the output queue's size ahead
// of it, so that the limit holds even where the system's own queue count says
// nothing (pseudo-terminals, adapters with a large buffer of their own).
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>

// Seconds on a monotonic clock.
inline double SerialMonotonicSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class SerialWireModel {
public:
    // `bitsPerByte`: start bit, data bits, parity bit, stop bits.
    void setLine(long baudRate, int bitsPerByte)
    {
        secondsPerByte_ =
            baudRate > 0 ? static_cast<double>(bitsPerByte) / static_cast<double>(baudRate) : 0.0;
        wireFreeAt_ = 0.0;
    }
    double secondsPerByte() const { return secondsPerByte_; }

    // Bytes accepted but not yet on the wire at `now`, rounded up.
    long backlog(double now) const
    {
        if (secondsPerByte_ <= 0.0 || wireFreeAt_ <= now)
            return 0;
        // A hair below a whole byte counts as that byte gone (rounding of the clock).
        return static_cast<long>(std::ceil((wireFreeAt_ - now) / secondsPerByte_ - 1e-6));
    }

    // Seconds from `now` until the backlog is at most `limit` bytes.
    double secondsUntilBacklog(double now, long limit) const
    {
        const double at = wireFreeAt_ - static_cast<double>(std::max(limit, 0L)) * secondsPerByte_;
        return std::max(0.0, at - now);
    }

    // When the last byte handed to the system has left the wire (0: none yet).
    double freeAt() const { return wireFreeAt_; }

    // `count` bytes were handed to the system at `now`.
    void sent(double now, long count)
    {
        wireFreeAt_ = std::max(now, wireFreeAt_) + static_cast<double>(count) * secondsPerByte_;
    }

private:
    double secondsPerByte_ = 0.0;
    double wireFreeAt_ = 0.0;
};
