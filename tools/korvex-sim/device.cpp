/*
 * Plays the device's end of a serial boot protocol and keeps two memory images. receive() feeds
 * each byte by state: syncByte() until answerSync() connects, then lineByte(), which gathers a
 * line for dispatchLine() to pass to command() or recordLine(). enterMode() opens programming, and
 * the records that follow fill the chosen image until the end record. Answers go to the host with
 * an earliest send time from arrival(). A plain sync that ends in silence is answered only from
 * tick(), so the loop must call it when nextDeadline() says.
 */
#include "device.h"

#include <algorithm>
#include <cstdio>

namespace sim {
namespace {

// Answer to a rejected record line under the bad-checksum-nak fault.
const char kNakText[] = "NAK\r\n";
// What the device sends after the identification's version.
const char kReplyTail[] = "\r\n";
const char kIdentification[] = "kvxbl";
const char kWrongIdentification[] = "abcde";
const char kVersionSeparator = 'v';

// Takes both letter cases; -1 lets parseRecord() report the column instead of using a wrong value.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::string hex2(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02X", value & 0xFFu);
    return text;
}

}  // namespace

const char *memoryName(Memory memory)
{
    return memory == Memory::Flash ? "flash" : "eeprom";
}

std::string toHex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type matters: where char is signed, bytes from 0x80 up would index before the
    // table.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    }
    return out;
}

// Checks mark, length, digits, byte count and checksum, then the type. Example: ":0100000041BE" is
// one byte 0x41 for address 0; 01 + 00 + 00 + 00 + 41 is 0x42, and 0x100 - 0x42 gives the checksum
// 0xBE. record is filled before the type is judged, so it may have changed even when the result is
// false.
bool parseRecord(const std::string &line, Record &record, std::string &why)
{
    if (line.empty() || line[0] != ':') {
        why = "no record mark";
        return false;
    }
    const std::size_t digits = line.size() - 1;
    // Ten digits are the shortest record: count, two address bytes, type and checksum. An even
    // number also gives line[i + 1] below a digit of its own.
    if (digits < 10 || digits % 2 != 0) {
        why = "bad length " + std::to_string(line.size());
        return false;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(digits / 2);
    for (std::size_t i = 1; i < line.size(); i += 2) {
        const int high = hexDigit(line[i]);
        const int low = hexDigit(line[i + 1]);
        if (high < 0 || low < 0) {
            // i counts from 0 and the reported column from 1, hence the extra one.
            why = "not a hex digit at column " + std::to_string(high < 0 ? i + 1 : i + 2);
            return false;
        }
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    const std::size_t count = bytes[0];
    if (bytes.size() != count + 5) {
        why = "byte count " + std::to_string(count) + " does not match the length";
        return false;
    }
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
        sum += bytes[i];
    // The outer mask matters when the sum's low byte is 0: 0x100 - 0 must give 0x00, not 0x100.
    const unsigned expected = (0x100u - (sum & 0xFFu)) & 0xFFu;
    if (expected != bytes.back()) {
        why = "checksum " + hex2(bytes.back()) + ", expected " + hex2(expected);
        return false;
    }
    record.type = bytes[3];
    record.address = static_cast<std::uint16_t>(bytes[1] << 8 | bytes[2]);
    record.data.assign(bytes.begin() + 4, bytes.end() - 1);
    switch (record.type) {
    case 0x00:
        return true;
    case 0x01:
        if (count == 0)
            return true;
        why = "end record with data";
        return false;
    case 0x02:
        if (count == 2)
            return true;
        why = "segment record with " + std::to_string(count) + " bytes";
        return false;
    default:
        why = "record type " + hex2(record.type) + " not supported";
        return false;
    }
}

// The configuration is copied but the host is only referenced, so the host must outlive the
// device.
Device::Device(const DeviceConfig &config, DeviceHost &host)
    : config_(config), host_(host), flash_(kMemorySizeBytes, 0xFF), eeprom_(kMemorySizeBytes, 0xFF)
{
}

const std::vector<std::uint8_t> &Device::memory(Memory which) const
{
    return which == Memory::Flash ? flash_ : eeprom_;
}

// A message has arrived when its last byte was read, but no sooner than its bytes need on the
// wire. Ten bytes of 0.001 s first read at 2.000 and last at 2.004 arrive at 2.010. With a byte
// time of 0 the last read decides.
double Device::arrival(double firstReadS, std::size_t count, double lastReadS) const
{
    return std::max(lastReadS, firstReadS + static_cast<double>(count) * config_.byteTimeS);
}

void Device::receive(const std::uint8_t *data, std::size_t count, double readTimeS)
{
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t byte = data[i];
        // The state is tested for each byte because one read may hold the end of the sync and the
        // first line after it.
        if (state_ == State::Sync)
            syncByte(byte, readTimeS);
        else
            lineByte(byte, readTimeS);
    }
}

void Device::tick(double nowS)
{
    if (state_ == State::Sync && syncRun_ > 0 && !syncRunAfterText_ &&
        nowS - syncLastS_ >= kSyncIdleS)
        answerSync(false, syncLastS_);
}

double Device::nextDeadline() const
{
    // Must stay the same condition as in tick(), or the loop would wake for nothing or miss the
    // answer.
    if (state_ == State::Sync && syncRun_ > 0 && !syncRunAfterText_)
        return syncLastS_ + kSyncIdleS;
    return -1.0;
}

Device::LinePlace Device::nextBytePlace() const
{
    LinePlace place;
    if (state_ != State::Programming)
        return place;
    // lineNumber_ counts lines already dispatched, so the one coming in is the next.
    place.line = lineNumber_ + 1;
    place.column = line_.size();
    return place;
}

void Device::hangUp()
{
    // Must run before the state changes, since it reports only in Programming. The partly written
    // image is kept.
    abandonProgramming();
    state_ = State::Sync;
    resetSync();
    silentNoted_ = false;
}

void Device::abandonProgramming()
{
    if (state_ == State::Programming)
        host_.event("programming of " + std::string(memoryName(target_)) +
                        " abandoned after line " + std::to_string(lineNumber_),
                    true);
}

void Device::resetSync()
{
    preString_.clear();
    syncRun_ = 0;
    preStringLastS_ = -1.0;
    line_.clear();
    lineOverflow_ = false;
}

void Device::syncByte(std::uint8_t byte, double readTimeS)
{
    if (byte == kSyncByte) {
        if (syncRun_ == 0) {
            syncFirstS_ = readTimeS;
            // Decided once, at the first byte of a run. Text at 1.00 and 0x55 at 1.05 are only
            // 0.05 s apart, so silence will not answer this run; it takes a burst end or an
            // eleventh sync byte.
            syncRunAfterText_ = preStringLastS_ >= 0.0 && readTimeS - preStringLastS_ < kSyncIdleS;
        }
        ++syncRun_;
        syncLastS_ = readTimeS;
        // Up to ten bytes may still be a burst waiting for its end byte; the eleventh rules that
        // out, so no silence is needed.
        if (syncRun_ > kBurstSyncBytes)
            answerSync(false, readTimeS);
        return;
    }
    if (byte == kBurstEndByte && syncRun_ > 0) {
        answerSync(true, readTimeS);
        return;
    }
    // Sync bytes inside other text belong to the pre-string.
    if (syncRun_ > 0)
        preString_.append(static_cast<std::size_t>(syncRun_), static_cast<char>(kSyncByte));
    syncRun_ = 0;
    preString_ += static_cast<char>(byte);
    preStringLastS_ = readTimeS;
    if (preString_.size() > kMaxPreStringBytes)
        preString_.resize(kMaxPreStringBytes);
}

void Device::answerSync(bool rs485, double readTimeS)
{
    // Read before syncRun_ is cleared below; the burst end byte counts as one more on the wire.
    const std::size_t received = static_cast<std::size_t>(syncRun_) + (rs485 ? 1 : 0);
    const double notBefore = arrival(syncFirstS_, received, readTimeS);
    if (!preString_.empty())
        host_.event("prestring " + toHex(preString_), false);
    preString_.clear();
    syncRun_ = 0;
    const Faults &faults = config_.faults;
    // The state stays Sync, so each later sync comes here again; the event is written once until
    // hangUp().
    if (faults.silent) {
        if (!silentNoted_)
            host_.event("sync ignored (silent)", true);
        silentNoted_ = true;
        return;
    }
    host_.event(rs485 ? "sync rs485" : "sync plain", false);

    std::string reply(static_cast<std::size_t>(config_.nulPrefix), '\0');
    if (faults.shortReply > 0) {
        reply +=
            std::string(kIdentification).substr(0, static_cast<std::size_t>(faults.shortReply));
    } else if (faults.longReply > 0) {
        // With version "1.0" and a length of 21, "kvxblv1.0-" gives ten characters and the digits
        // 0 to 9 and 0 the other eleven. The resize cuts a body that is already longer.
        std::string body = std::string(kIdentification) + kVersionSeparator + config_.version + '-';
        for (int i = 0; body.size() < static_cast<std::size_t>(faults.longReply); ++i)
            body += static_cast<char>('0' + i % 10);
        body.resize(static_cast<std::size_t>(faults.longReply));
        reply += body;
    } else {
        reply += faults.wrongId ? kWrongIdentification : kIdentification;
        if (!config_.version.empty())
            reply += kVersionSeparator + config_.version;
        reply += kReplyTail;
    }
    reply += static_cast<char>(kReplyEnd);
    host_.send(reply, notBefore);
    state_ = State::Connected;
    wakeNumber_ = 0;
    line_.clear();
    lineOverflow_ = false;
    host_.event("connected", true);
}

void Device::lineByte(std::uint8_t byte, double readTimeS)
{
    if (byte == kLf) {
        dispatchLine(readTimeS);
        return;
    }
    // Sync bytes still on their way, and stray bytes, before a line.
    if (line_.empty() && !lineOverflow_ &&
        (byte == kSyncByte || byte == kBurstEndByte || byte == 0x00 || byte == kCr))
        return;
    if (line_.empty() && !lineOverflow_)
        lineFirstS_ = readTimeS;
    // The bytes past the limit are dropped, but the flag stays set until the LF, so the rest is
    // not taken for a new line.
    if (line_.size() >= kMaxLineBytes)
        lineOverflow_ = true;
    else
        line_ += static_cast<char>(byte);
}

void Device::dispatchLine(double readTimeS)
{
    const bool empty = line_.empty() && !lineOverflow_;
    // The LF adds one byte. A blank line has set no lineFirstS_, so its own read time stands in.
    const double notBefore = arrival(empty ? readTimeS : lineFirstS_, line_.size() + 1, readTimeS);
    std::string line;
    // Leaves line_ empty for the next line whichever way this method returns.
    line.swap(line_);
    if (lineOverflow_) {
        lineOverflow_ = false;
        host_.event("line longer than " + std::to_string(kMaxLineBytes) + " bytes dropped", true);
        return;
    }
    while (!line.empty() && static_cast<std::uint8_t>(line.back()) == kCr)
        line.pop_back();
    // Only lines with a record mark depend on the mode; a command is also obeyed in the middle of
    // programming.
    if (!line.empty() && line[0] == ':') {
        if (state_ == State::Programming)
            recordLine(line, notBefore);
        else
            host_.event("record line outside programming mode ignored", true);
        return;
    }
    command(line, notBefore);
}

void Device::command(const std::string &line, double notBeforeS)
{
    if (line.empty()) {
        ++wakeNumber_;
        // Wakes count from 1, so the default 0 leaves this off.
        if (config_.faults.vanishAtWake == wakeNumber_) {
            host_.event("wake " + std::to_string(wakeNumber_) + " vanish", true);
            host_.vanish();
            return;
        }
        host_.event("wake", false);
        answer(std::string(kReplyTail) + static_cast<char>(kXon), notBeforeS);
    } else if (line == "pf") {
        enterMode(Memory::Flash, notBeforeS);
    } else if (line == "pe") {
        enterMode(Memory::Eeprom, notBeforeS);
    } else if (line == "g") {
        abandonProgramming();
        host_.event("start-app", true);
        state_ = State::Sync;
        resetSync();
        host_.applicationStarted();
    } else {
        host_.event("unknown command " + toHex(line), true);
    }
}

void Device::enterMode(Memory memory, double notBeforeS)
{
    const std::string name = memoryName(memory);
    const std::string command = memory == Memory::Flash ? "pf" : "pe";
    // Even a mode command that is then refused or times out ends the programming under way; the
    // images are erased only further down, once the mode is accepted.
    abandonProgramming();
    state_ = State::Connected;
    const Faults &faults = config_.faults;
    if (faults.modeTimeout) {
        answer(std::string(1, static_cast<char>(kXoff)), notBeforeS);
        host_.event("mode " + name + " left without reply (mode-timeout)", true);
        return;
    }
    // Without faults, "pf" is answered by XOFF, "pf+", CR LF and XON.
    std::string out;
    if (!faults.noXoff)
        out += static_cast<char>(kXoff);
    if (faults.refuseMode)
        out += faults.refuseText.empty() ? command + "-" : faults.refuseText;
    else
        out += command + "+";
    out += kReplyTail;
    // Noise inside the reply, before the XON; answer() puts more ahead of the whole.
    out += noise();
    if (!faults.noXon)
        out += static_cast<char>(kXon);
    answer(out, notBeforeS);
    if (faults.refuseMode) {
        host_.event("mode " + name + " refused", true);
        return;
    }
    std::vector<std::uint8_t> &target = memory == Memory::Flash ? flash_ : eeprom_;
    // Addresses no record writes therefore read 0xFF in the finished image.
    std::fill(target.begin(), target.end(), 0xFF);
    target_ = memory;
    lineNumber_ = 0;
    segment_ = 0;
    state_ = State::Programming;
    host_.event("mode " + name, true);
}

void Device::recordLine(const std::string &line, double notBeforeS)
{
    // Counted before any check, so bad and dropped lines have numbers too.
    ++lineNumber_;
    const std::string tag = "line " + std::to_string(lineNumber_);
    const Faults &faults = config_.faults;
    if (faults.vanishAtLine == lineNumber_) {
        host_.event(tag + " vanish", true);
        host_.vanish();
        return;
    }
    if (faults.noAnswerLine == lineNumber_) {
        host_.event(tag + " dropped (no-answer-line)", true);
        return;
    }
    Record record;
    std::string why;
    bool good = parseRecord(line, record, why);
    // Segment 0x1000 and address 0x0020 give 0x10020. The largest pair reaches 0x10FFEF, past the
    // memory, so the sum is checked before the copy.
    const std::size_t base = static_cast<std::size_t>(segment_) * 16 + record.address;
    if (good && record.type == 0x00 && base + record.data.size() > kMemorySizeBytes) {
        good = false;
        why = "data beyond the memory";
    }
    if (!good) {
        host_.event(tag + " bad: " + why, true);
        // Otherwise a bad line gets no answer at all; programming goes on either way.
        if (faults.badChecksumNak)
            answer(std::string(kNakText) + static_cast<char>(kXon), notBeforeS);
        return;
    }
    std::vector<std::uint8_t> &target = target_ == Memory::Flash ? flash_ : eeprom_;
    switch (record.type) {
    case 0x00:
        std::copy(record.data.begin(), record.data.end(),
                  target.begin() + static_cast<std::ptrdiff_t>(base));
        host_.event(tag + " ok", false);
        answer(std::string(1, static_cast<char>(kXon)), notBeforeS);
        break;
    case 0x02:
        // parseRecord() has made sure of exactly two bytes, high byte first. The segment holds for
        // later data records until another one or a new mode command.
        segment_ = static_cast<std::uint16_t>(record.data[0] << 8 | record.data[1]);
        host_.event(tag + " ok segment " + hex2(record.data[0]) + hex2(record.data[1]), false);
        answer(std::string(1, static_cast<char>(kXon)), notBeforeS);
        break;
    default:  // end record
        host_.event(tag + " ok end", false);
        state_ = State::Connected;
        answer(std::string(kReplyTail) + static_cast<char>(kXon), notBeforeS);
        // The image is out before the event, and before the answer leaves.
        host_.programmingEnded(target_);
        host_.event("programming of " + std::string(memoryName(target_)) + " ended after " +
                        std::to_string(lineNumber_) + " lines",
                    true);
        break;
    }
}

void Device::answer(const std::string &bytes, double notBeforeS)
{
    host_.send(noise() + bytes, notBeforeS);
}

std::string Device::noise()
{
    std::string out;
    // Counts kept bytes, so a skipped one is replaced and the length is exact.
    while (out.size() < static_cast<std::size_t>(config_.faults.garbage)) {
        // xorshift32: reproducible noise
        noiseState_ ^= noiseState_ << 13;
        noiseState_ ^= noiseState_ >> 17;
        noiseState_ ^= noiseState_ << 5;
        const auto byte = static_cast<std::uint8_t>(noiseState_);
        // These bytes have a meaning in real replies, so noise must not contain them.
        if (byte == kXon || byte == kXoff || byte == kCr || byte == kReplyEnd)
            continue;
        out += static_cast<char>(byte);
    }
    return out;
}

}  // namespace sim
