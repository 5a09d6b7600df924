// The korvex bootloader's protocol in one place: the line settings, the
// bytes and commands, the replies, the pauses and time-outs, and the stream
// of record lines that carries an image. korvex-sim keeps its own reading
// of it, as the device would.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- The line ------------------------------------------------------------------
constexpr int PORT_PARITY_NONE = 0;
constexpr int PORT_DATA_BITS = 8;
constexpr int PORT_STOP_BITS = 1;
constexpr int PORT_INPUT_QUEUE_BYTES = 512;
constexpr int PORT_OUTPUT_QUEUE_BYTES = 44;
constexpr double PORT_TIMEOUT_S = 1.0;  // a read ends after this long without a byte

// ---- Synchronisation and identification ------------------------------------------
constexpr int SYNC_BYTE = 0x55;
constexpr int RS485_BURST_SYNC_BYTES = 10;  // half duplex: bursts, then listen
constexpr int RS485_BURST_END_BYTE = 0x20;
constexpr double RS485_PAUSE_S = 0.1;
// The longest a connection attempt sends synchronisation bytes (after the
// pre-string and its wait) before it gives up.
constexpr double BOOTLOADER_SYNC_LIMIT_S = 15.0;
// The reply: any NUL bytes, "kvxbl", one character, the version, two
// trailing bytes, '>'.
constexpr int REPLY_TERMINATOR = 0x3E;  // '>'
constexpr int REPLY_TRAILER_BYTES = 2;
constexpr char BOOTLOADER_ID[] = "kvxbl";
constexpr size_t BOOTLOADER_ID_CHARS = sizeof BOOTLOADER_ID - 1;
constexpr size_t REPLY_VERSION_OFFSET = BOOTLOADER_ID_CHARS + 1;  // one character not examined

// ---- Commands ------------------------------------------------------------------------
constexpr int WAKE_BYTE = 0x0A;  // before a command, after a pause of the link
constexpr int XON = 0x11;
constexpr int XOFF = 0x13;
constexpr int CR = 0x0D;
constexpr char START_COMMAND[] = "g\n";
constexpr double START_PAUSE_S = 1.0;  // after the wake byte of the start
constexpr char PROGRAM_FLASH_COMMAND[] = "pf\n";
constexpr char PROGRAM_EEPROM_COMMAND[] = "pe\n";
constexpr char FLASH_ACCEPTED[] = "pf+";
constexpr char EEPROM_ACCEPTED[] = "pe+";
constexpr int MODE_ACCEPT_CHARS = 3;
constexpr double WAKE_PAUSE_S = 1.0;        // after the wake byte of a programming run
constexpr double RS485_TURNAROUND_S = 0.1;  // after the command, half duplex
constexpr int WAKE_ANSWER_MAX_BYTES = 100;
constexpr int MODE_REPLY_MAX_BYTES = 10;
constexpr int LINE_ANSWER_MAX_BYTES = 10;

// ---- The record lines -------------------------------------------------------------------
// An image goes out as 16-byte data records from address 0 up to the block
// holding its highest address, a segment record after each 64 KiB, and the
// end record; each line 8 ms after the XON that answered the one before.
constexpr double LINE_PAUSE_S = 0.008;
constexpr uint32_t RECORD_DATA_BYTES = 16;
constexpr uint32_t SEGMENT_BYTES = 0x10000;
constexpr char END_RECORD_LINE[] = ":00000001FF\n";
constexpr double BITS_PER_BYTE = 10.0;  // start, 8 data, stop
enum {
    RECORD_LINE_SIZE = 64  // the longest line, its LF and a NUL
};

// The lines that carry an image of highestAddress bytes (at least 1).
class RecordLines {
public:
    RecordLines(const unsigned char *image, uint32_t highestAddress);
    // The next line, LF-ended and NUL-terminated, into `line`; false after
    // the end record. *imageBytes: the image bytes the line carries.
    bool next(char (&line)[RECORD_LINE_SIZE], uint32_t *imageBytes);
    // Data records sent so far, and of all.
    uint32_t blocksDone() const { return block_; }
    uint32_t blocks() const { return lastBlock_ + 1; }
    // Whether a segment record comes next; whether the end record has gone.
    bool segmentPending() const { return segmentDue_; }
    bool ended() const { return ended_; }

private:
    const unsigned char *image_;
    uint32_t lastBlock_;
    uint32_t block_ = 0;
    uint16_t segment_ = 0;
    bool segmentDue_ = false;
    bool ended_ = false;
};

// How many lines, and bytes of them, carry an image of highestAddress bytes.
struct RecordLineCount {
    unsigned long dataRecords = 0;
    unsigned long segmentRecords = 0;
    unsigned long lines = 0;  // data, segment and the end record
    unsigned long bytes = 0;  // characters of all these lines
};
RecordLineCount countRecordLines(uint32_t highestAddress);

// Seconds it takes to send these lines at `baud`: each waits 8 ms, then
// goes out at 10 bits per byte. The bootloader's answers come on top.
double estimateUploadSeconds(unsigned long lines, unsigned long lineBytes, int baud);
