// The simulated korvex bootloader: the protocol state machine.
//
// It knows nothing of ports or clocks. The loop feeds it the bytes read from
// the line with the time of each read (seconds since start) and lets it run
// its timers; the device answers through DeviceHost, giving for each answer
// the earliest moment it may go out (the received message's wire time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Line control bytes of the protocol.
constexpr std::uint8_t kXon = 0x11;
constexpr std::uint8_t kXoff = 0x13;
constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kLf = 0x0A;
constexpr std::uint8_t kSyncByte = 0x55;
constexpr std::uint8_t kBurstEndByte = 0x20;
constexpr std::uint8_t kReplyEnd = 0x3E;  // '>'

constexpr std::size_t kMemorySizeBytes = 0xB8000;

// A burst holds ten sync bytes; more in a row can only be plain sync.
constexpr int kBurstSyncBytes = 10;
// Sync bytes followed by this much silence are answered (the host stopped),
// unless they came right after other bytes: a pre-string may end in 0x55.
constexpr double kSyncIdleS = 0.100;

// Longest line kept; a record line holds at most 1 + 2 * (5 + 255) characters.
constexpr std::size_t kMaxLineBytes = 600;
// Pre-string bytes kept for the transcript.
constexpr std::size_t kMaxPreStringBytes = 1024;

struct Faults {
    bool silent = false;      // never answer the sync
    bool wrongId = false;     // identify as "abcde"
    int shortReply = 0;       // 1 or 2: that many bytes, then '>'
    int longReply = 0;        // that many bytes (>= 21), then '>'
    bool noXoff = false;      // mode reply without the XOFF
    bool refuseMode = false;  // mode reply refuseText (default "pf-"/"pe-")
    std::string refuseText;
    bool modeTimeout = false;     // XOFF, then nothing
    bool noXon = false;           // mode reply without the final XON
    unsigned noAnswerLine = 0;    // record line K (1-based) is dropped unanswered
    unsigned vanishAtLine = 0;    // the device disappears at record line K
    unsigned vanishAtWake = 0;    // ... at the K-th wake of a connection
    int garbage = 0;              // noise bytes before each answer
    bool badChecksumNak = false;  // a bad record line gets kNakText and XON
    // Faults of an echoing adapter (--echo): the echo of record line K
    unsigned echoCorruptLine = 0;  // has the lowest bit of its second byte flipped
    unsigned echoDropLine = 0;     // lacks its LF
};

struct DeviceConfig {
    std::string version = "1.0";
    int nulPrefix = 0;
    double byteTimeS = 0.0;  // wire time of one byte (10 bits), 0: no pacing
    Faults faults;
};

enum class Memory {
    Flash,
    Eeprom
};

const char *memoryName(Memory memory);

class DeviceHost {
public:
    virtual ~DeviceHost() = default;
    // Queue bytes for the line, not to start before notBeforeS.
    virtual void send(const std::string &bytes, double notBeforeS) = 0;
    // A state event for the transcript; notable ones also for the operator.
    virtual void event(const std::string &text, bool notable) = 0;
    // Programming of that memory ended with the end record.
    virtual void programmingEnded(Memory memory) = 0;
    // The application was started.
    virtual void applicationStarted() = 0;
    // The device disappears (closes the line and ends).
    virtual void vanish() = 0;
};

class Device {
public:
    Device(const DeviceConfig &config, DeviceHost &host);

    // Bytes read from the line in one read at readTimeS.
    void receive(const std::uint8_t *data, std::size_t count, double readTimeS);
    // Runs the timers; call at nextDeadline() (or later).
    void tick(double nowS);
    // When tick() has work next; negative when no timer runs.
    double nextDeadline() const;
    // The host closed the port: back to waiting for the sync.
    void hangUp();

    const std::vector<std::uint8_t> &memory(Memory which) const;

    enum class State {
        Sync,
        Connected,
        Programming
    };
    State state() const { return state_; }

    // Where the next byte received falls: the record line it belongs to
    // (1-based, counted from the mode command; 0 outside programming mode)
    // and the bytes of that line already received.
    struct LinePlace {
        unsigned line = 0;
        std::size_t column = 0;
    };
    LinePlace nextBytePlace() const;

private:
    void syncByte(std::uint8_t byte, double readTimeS);
    void answerSync(bool rs485, double readTimeS);
    void resetSync();
    void lineByte(std::uint8_t byte, double readTimeS);
    void dispatchLine(double readTimeS);
    void command(const std::string &line, double notBeforeS);
    void enterMode(Memory memory, double notBeforeS);
    void recordLine(const std::string &line, double notBeforeS);
    void answer(const std::string &bytes, double notBeforeS);
    void abandonProgramming();
    std::string noise();
    double arrival(double firstReadS, std::size_t count, double lastReadS) const;

    DeviceConfig config_;
    DeviceHost &host_;
    State state_ = State::Sync;

    // Sync.
    std::string preString_;
    int syncRun_ = 0;
    double syncFirstS_ = 0.0;
    double syncLastS_ = 0.0;
    bool silentNoted_ = false;
    double preStringLastS_ = -1.0;
    bool syncRunAfterText_ = false;

    // Lines after the sync.
    unsigned wakeNumber_ = 0;  // wakes since the connection
    std::string line_;
    bool lineOverflow_ = false;
    double lineFirstS_ = 0.0;

    // Programming.
    Memory target_ = Memory::Flash;
    unsigned lineNumber_ = 0;
    std::uint16_t segment_ = 0;
    std::vector<std::uint8_t> flash_;
    std::vector<std::uint8_t> eeprom_;

    std::uint32_t noiseState_ = 0x2545F491u;
};

// Decodes an Intel HEX record line (no line end). On failure returns false
// and names the fault in why.
struct Record {
    std::uint8_t type = 0;
    std::uint16_t address = 0;
    std::vector<std::uint8_t> data;
};
bool parseRecord(const std::string &line, Record &record, std::string &why);

std::string toHex(const std::string &bytes);

}  // namespace sim
