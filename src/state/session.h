// One device link and what a job on it needs: the link's settings, the
// memory and file of a programming run, the link's state between jobs, and
// the reporter. A job reads nothing else; two sessions on two ports can run
// at once.
#pragma once

#include "state/line_reset.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Reporter;

// The memory a programming run writes.
enum MemoryKind {
    MEMORY_FLASH = 1,
    MEMORY_EEPROM = 2
};

// The connect request of a link: idle, a run scheduled, or a stop asked of
// the running attempt.
enum ConnectButtonState {
    CONNECT_BUTTON_IDLE = 0,
    CONNECT_BUTTON_RUN_SCHEDULED = 1,
    CONNECT_BUTTON_STOP_ASKED = 2,
};

// The port and its line settings, fixed for a job.
struct LinkSettings {
    int port = 0;  // COM number
    int baud = 19200;
    bool rs485 = false;
    bool sendPreString = false;
    std::string preString;  // the bytes sent ahead of the synchronisation
    int preStringWaitMs = 0;
    LineReset reset;  // through the modem lines, before the pre-string; empty: none
    // RS-485 adapters switched by RTS: RTS asserted while sending, released
    // once the last byte has left the wire.
    bool rs485Rts = false;
};

// What lasts between the jobs of a link: whether it is connected (set from
// the start of an attempt until the link is closed), and its connect request.
struct LinkState {
    std::atomic<int> connected{0};
    std::atomic<int> request{CONNECT_BUTTON_IDLE};
};

// An image made ready before the run (a CRC-32 stored in it, say): the
// bytes [0, highestAddress) are what the run sends.
struct PreparedImage {
    std::vector<unsigned char> bytes;
    uint32_t highestAddress = 0;
};

// Where a CRC-32 of the image goes, for firmware that checks itself.
struct CrcPlacement {
    bool wanted = false;
    uint32_t address = 0;
    bool overwrite = false;  // may replace the file's own bytes there
};

// How a run makes its image of a file: a raw binary placed at an address
// (else the content says what the file is), a CRC-32 stored in it.
struct ImagePlan {
    bool binaryAtAddress = false;
    uint32_t binaryAddress = 0;
    // The address is for a raw binary only: a file of a format that carries
    // its own addresses is read as it is (else it is refused with one).
    bool rawBinaryOnly = false;
    CrcPlacement crc;
};

struct Session {
    LinkSettings link;
    int memory = 0;            // MemoryKind of a programming run (0: none chosen)
    std::string firmwarePath;  // the file it programs
    ImagePlan plan;            // how the run reads it
    // When set, the run sends this instead of reading firmwarePath (which
    // then only names it).
    std::shared_ptr<const PreparedImage> prepared;
    // Where the link's state lives: a front-end's own, or the window's
    // flagConnected and connect button.
    std::atomic<int> *connected = nullptr;
    std::atomic<int> *request = nullptr;
    Reporter *reporter = nullptr;

    // Whether the running attempt has been asked to stop.
    bool stopAsked() const { return request->load() == CONNECT_BUTTON_STOP_ASKED; }
};

// A session over a link's own state.
inline Session sessionOver(LinkState &state, Reporter &reporter)
{
    Session session;
    session.connected = &state.connected;
    session.request = &state.request;
    session.reporter = &reporter;
    return session;
}
