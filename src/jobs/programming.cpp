// The programming run: programming mode, the HEX image, and the image sent
// as generated Intel HEX records under XON/XOFF flow control.

#include "jobs/programming.h"

#include "display/display.h"
#include "jobs/connection.h"
#include "jobs/hex_loader.h"
#include "jobs/port_failure.h"
#include "jobs/upload_summary.h"
#include "rules/availability.h"
#include "state/config.h"
#include "state/run_state.h"

#include "readable_file.h"
#include "rs232.h"
#include "timing.h"
#include "userint.h"
#include "utility.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Protocol bytes.
constexpr int WAKE_BYTE = 0x0A;
constexpr int XON = 0x11;
constexpr int XOFF = 0x13;
constexpr int CR = 0x0D;

// Timings.
constexpr double WAKE_PAUSE_S = 1.0;        // after the wake byte
constexpr double RS485_TURNAROUND_S = 0.1;  // after the command, half duplex
constexpr double LINE_PAUSE_S = 0.008;      // before each record line

// Sizes.
constexpr int WAKE_ANSWER_MAX_BYTES = 100;
constexpr int MODE_REPLY_MAX_BYTES = 10;
constexpr int LINE_ANSWER_MAX_BYTES = 10;
constexpr int MODE_ACCEPT_CHARS = 3;
enum {
    SCRATCH_SIZE = WAKE_ANSWER_MAX_BYTES + 1
};
enum {
    LOG_MESSAGE_SIZE = TEXT_FIELD_SIZE + HEX_ERROR_REASON_SIZE + 64
};
enum {
    RECORD_LINE_SIZE = 256
};

// The record stream.
constexpr uint32_t BLOCK_BYTES = 16;
constexpr uint32_t SEGMENT_BYTES = 0x10000;
constexpr uint32_t SEGMENT_CLOSING_OFFSET = SEGMENT_BYTES - BLOCK_BYTES;  // 0xFFF0
constexpr uint16_t SEGMENT_STEP = 0x1000;
constexpr unsigned char RECORD_TYPE_DATA = 0x00;
constexpr unsigned char RECORD_TYPE_SEGMENT = 0x02;
constexpr char END_RECORD_LINE[] = ":00000001FF\n";

enum {
    RUN_FAILED = -1,
    RUN_UPLOAD_ATTEMPTED = 0
};

// Statistics of one upload, for the closing log line.
struct UploadCount {
    unsigned long records = 0;
    unsigned long firmwareBytes = 0;  // image bytes in the data records sent
};

// Appends a formatted message to the communication log.
KORVEX_PRINTF_FORMAT(1, 2) void logMessage(const char *format, ...)
{
    char message[LOG_MESSAGE_SIZE];
    va_list args;
    va_start(args, format);
    VFmtN(message, sizeof message, format, args);
    va_end(args);
    logAppendText(message);
}

// Reads single bytes until `wanted` arrives: `wanted`, kComTimeout after the
// time-out without any byte, or another negative port failure. Every other
// byte is dropped.
int waitForByte(int port, int wanted)
{
    for (;;) {
        const int byte = ComRdByte(port);
        if (byte < 0 || byte == wanted)
            return byte;
    }
}

const char HEX_DIGITS[] = "0123456789ABCDEF";

inline char *putHexByte(char *out, unsigned value)
{
    out[0] = HEX_DIGITS[(value >> 4) & 0x0F];
    out[1] = HEX_DIGITS[value & 0x0F];
    return out + 2;
}

// ":10AAAA00" + 16 data bytes + checksum + LF, upper-case digits, NUL-ended.
void formatDataRecord(char (&line)[RECORD_LINE_SIZE], uint32_t blockAddress,
                      const unsigned char *data)
{
    const unsigned addressHigh = (blockAddress >> 8) & 0xFF;
    const unsigned addressLow = blockAddress & 0xFF;
    unsigned sum = BLOCK_BYTES + addressHigh + addressLow + RECORD_TYPE_DATA;
    char *out = line;
    *out++ = ':';
    out = putHexByte(out, BLOCK_BYTES);
    out = putHexByte(out, addressHigh);
    out = putHexByte(out, addressLow);
    out = putHexByte(out, RECORD_TYPE_DATA);
    for (uint32_t i = 0; i < BLOCK_BYTES; ++i) {
        sum += data[i];
        out = putHexByte(out, data[i]);
    }
    out = putHexByte(out, (0x100 - (sum & 0xFF)) & 0xFF);
    *out++ = '\n';
    *out = '\0';
}

// ":02000002SSSS" + checksum + LF.
void formatSegmentRecord(char (&line)[RECORD_LINE_SIZE], uint16_t segment)
{
    const unsigned sum = 2 + RECORD_TYPE_SEGMENT + (segment >> 8) + (segment & 0xFF);
    FmtN(line, sizeof line, ":02000002%04X%02X\n", unsigned(segment),
         (0x100 - (sum & 0xFF)) & 0xFF);
}

// Sends a line and counts it when it was answered; *result is uploadHexLine's.
bool sendLine(const char *line, UploadCount *count, int *result)
{
    *result = uploadHexLine(line);
    if (*result < 0)
        return false;
    ++count->records;
    return true;
}

// Every line of an upload: the data records, a segment record after each
// 64 KiB, the end record.
long long recordsToSend(uint32_t highestAddress)
{
    const uint32_t lastBlock = (highestAddress - 1) / BLOCK_BYTES;
    return static_cast<long long>(lastBlock) + 1 + (lastBlock + 1) / (SEGMENT_BYTES / BLOCK_BYTES) +
           1;
}

void showProgress(int percentage, const UploadCount &count, long long totalRecords)
{
    progressSetCounts(static_cast<long long>(count.records), totalRecords, "records");
    progressSet(percentage);
}

// Every block from 0 up to the one holding highestAddress - 1, a segment
// record after each block that closes 64 KiB, progress after each block
// (only when the whole percentage moves). The last block's 100 % is left to
// the caller, which shows it once the end record has gone too, so that the
// counts end at all of the records. False when a line failed.
bool sendRecordStream(const unsigned char *image, uint32_t highestAddress, UploadCount *count,
                      int *result)
{
    char line[RECORD_LINE_SIZE];
    const uint32_t lastBlock = (highestAddress - 1) / BLOCK_BYTES;
    const long long totalRecords = recordsToSend(highestAddress);
    uint16_t segment = 0;
    int shownPercentage = -1;
    for (uint32_t block = 0; block <= lastBlock; ++block) {
        const uint32_t address = block * BLOCK_BYTES;
        formatDataRecord(line, address, image + address);
        if (!sendLine(line, count, result))
            return false;
        count->firmwareBytes += BLOCK_BYTES;
        if (address % SEGMENT_BYTES == SEGMENT_CLOSING_OFFSET) {
            segment = static_cast<uint16_t>(segment + SEGMENT_STEP);
            formatSegmentRecord(line, segment);
            if (!sendLine(line, count, result))
                return false;
        }
        if (block == lastBlock)
            break;
        const int percentage = int(block * 100u / lastBlock);
        if (percentage != shownPercentage) {
            showProgress(percentage, *count, totalRecords);
            shownPercentage = percentage;
        }
    }
    return true;
}

void undimButtons(void)
{
    uiMayConnectBootloader(1);
    uiMayProgramFlash(1);
    uiMayProgramEeprom(1);
    uiMayStartApplication(1);
}

void dimButtons(void)
{
    uiMayConnectBootloader(0);
    uiMayProgramFlash(0);
    uiMayProgramEeprom(0);
    uiMayStartApplication(0);
}

// What a run tells its end: how it ended, the step it was in (a failed port
// shows that step's status), whether the upload was attempted, and the port.
struct RunRecord {
    ProgramOutcome outcome = ProgramOutcome::Done;
    ProgramOutcome step = ProgramOutcome::FileError;
    bool uploadAttempted = false;
    int port = 0;
};

// The outcome of a failed port call: the device gone, or another failure.
ProgramOutcome portFailureOutcome(int result)
{
    return isPortGone(result) ? ProgramOutcome::PortGone : ProgramOutcome::PortFailure;
}

// Steps of the programming-mode request; Done when the bootloader is ready
// for the first line, else the log tells why and record->step names the step.
ProgramOutcome enterProgrammingMode(int port, int memory, int rs485, RunRecord *record)
{
    char scratch[SCRATCH_SIZE];
    FlushInQ(port);
    // What the device answers to the wake byte is not looked at; a device
    // that went away gets nothing more.
    record->step = ProgramOutcome::XoffError;
    int result = ComWrtByte(port, WAKE_BYTE);
    if (!isPortGone(result)) {
        Delay(WAKE_PAUSE_S);
        result = ComRdTerm(port, scratch, WAKE_ANSWER_MAX_BYTES, XON);
    }
    if (isPortGone(result)) {
        logMessage("Port error before the programming command: %s\r\n",
                   portFailureText(port, result).c_str());
        return ProgramOutcome::PortGone;
    }

    Fmt(scratch, "%s", memory == MEMORY_FLASH ? "pf\n" : "pe\n");
    ComWrt(port, scratch, int(std::strlen(scratch)));
    if (rs485 == 1)
        Delay(RS485_TURNAROUND_S);

    result = waitForByte(port, XOFF);
    if (result == kComTimeout) {
        logAppendText("Timeout when waiting for XOFF after command.\r\n");
        return ProgramOutcome::XoffError;
    }
    if (result < 0) {
        logMessage("Port error when waiting for XOFF after command: %s\r\n",
                   portFailureText(port, result).c_str());
        return portFailureOutcome(result);
    }

    record->step = ProgramOutcome::ModeTimeout;
    result = ComRdTerm(port, scratch, MODE_REPLY_MAX_BYTES, CR);
    if (result == 0 || result == kComTimeout) {
        logAppendText("Timeout when entering programming mode.\r\n");
        return ProgramOutcome::ModeTimeout;
    }
    if (result < 0) {
        logMessage("Port error when entering programming mode: %s\r\n",
                   portFailureText(port, result).c_str());
        return portFailureOutcome(result);
    }
    scratch[result] = '\0';
    if (std::strncmp(scratch, "pf+", MODE_ACCEPT_CHARS) != 0 &&
        std::strncmp(scratch, "pe+", MODE_ACCEPT_CHARS) != 0) {
        logMessage("Could not enter programming mode: %s\r\n", scratch);
        return ProgramOutcome::ModeRefused;
    }

    record->step = ProgramOutcome::XonError;
    result = waitForByte(port, XON);
    if (result == kComTimeout) {
        logAppendText("Timeout when waiting for XON after command.\r\n");
        return ProgramOutcome::XonError;
    }
    if (result < 0) {
        logMessage("Port error when waiting for XON after command: %s\r\n",
                   portFailureText(port, result).c_str());
        return portFailureOutcome(result);
    }
    return ProgramOutcome::Done;
}

// The announcement of loading, where the run shows it: after programming
// mode was granted, or before a file error.
void showLoading(const char *path)
{
    logMessage("Loading hex file %s...\r\n", path);
}

void showParsing(void)
{
    statusSet(VAL_YELLOW, "Reading...");
    logAppendText("Parsing hex file...\r\n");
}

// Null: standard output.
std::atomic<FILE *> uploadDebugStream{nullptr};

}  // namespace

void setUploadDebugStream(FILE *stream)
{
    uploadDebugStream = stream;
}

int uploadHexLine(const char *line)
{
    char answer[LINE_ANSWER_MAX_BYTES];
    int port;
    {
        std::lock_guard<std::mutex> lock(configMutex);
        port = config.selectedComPort;
    }
    Delay(LINE_PAUSE_S);
    int result = ComWrt(port, line, int(std::strlen(line)));
    if (result >= 0)
        result = ComRdTerm(port, answer, LINE_ANSWER_MAX_BYTES, XON);
    if (result == kComTimeout) {
        FILE *stream = uploadDebugStream.load();
        if (!stream)
            stream = stdout;
        std::fprintf(stream, "uploadHexLine -> timeout\n");
        std::fflush(stream);
        logAppendText("uploadHexLine -> timeout.\r\n");
        return UPLOAD_LINE_TIMEOUT;
    }
    if (result < 0) {
        logMessage("uploadHexLine -> port error: %s.\r\n", portFailureText(port, result).c_str());
        return isPortGone(result) ? UPLOAD_LINE_PORT_GONE : UPLOAD_LINE_PORT_ERROR;
    }
    return result & 0xFF;
}

namespace {

// The status LED at the end of a run.
struct EndStatus {
    int colour;
    const char *label;
};

EndStatus endStatus(const RunRecord &record)
{
    const bool portFailed =
        record.outcome == ProgramOutcome::PortFailure || record.outcome == ProgramOutcome::PortGone;
    const ProgramOutcome shown = portFailed ? record.step : record.outcome;
    switch (shown) {
    case ProgramOutcome::Done:
        return {VAL_GREEN, "Done!"};
    case ProgramOutcome::XoffError:
        return {VAL_RED, "XOFF Error"};
    case ProgramOutcome::ModeTimeout:
    case ProgramOutcome::ModeRefused:
        return {VAL_RED, "Mode Fail"};
    case ProgramOutcome::XonError:
        return {VAL_RED, "XON Error"};
    case ProgramOutcome::FileError:
        return {VAL_RED, "File Error"};
    case ProgramOutcome::UploadError:
    case ProgramOutcome::PortFailure:
    case ProgramOutcome::PortGone:
        break;
    }
    return {VAL_RED, "Upload Error"};
}

// The run from the settings to the last line; its end is the caller's.
ProgramOutcome runProgramming(std::vector<unsigned char> *image, RunRecord *record)
{
    PreciseTimingScope preciseTiming;

    // One consistent copy of the settings: the path fields and the RS-485
    // switch stay usable during the run.
    JobSettings settings;
    copyJobSettings(&settings);
    const int port = settings.selectedComPort;
    record->port = port;
    const int memory = flashOrEeprom.load();
    if (memory != MEMORY_FLASH && memory != MEMORY_EEPROM) {
        logAppendText("Could not enter programming mode: no memory chosen.\r\n");
        return ProgramOutcome::ModeRefused;
    }
    char path[TEXT_FIELD_SIZE];
    CopyText(path,
             memory == MEMORY_EEPROM ? settings.pathToEepromHexfile : settings.pathToFlashHexfile);

    // The file is read before programming mode is asked for: a file that
    // cannot be used must not leave the device erased and in programming mode.
    unsigned int highestAddress = 0;
    HexFileError fileError{};
    std::string whyNotOpened;
    FILE *file = OpenFileToRead(path, "r", 0, &whyNotOpened);
    if (!file) {
        showLoading(path);
        logMessage("Could not open file %s.\r\n", path);
        logMessage("The file %s.\r\n", whyNotOpened.c_str());
        return ProgramOutcome::FileError;
    }
    // loadHexImage closes the file on every path.
    const int loaded = loadHexImage(file, image->data(), &highestAddress, &fileError);
    if (loaded != HEX_LOAD_OK || highestAddress == 0 || highestAddress > IMAGE_SIZE) {
        showLoading(path);
        showParsing();
        if (fileError.line > 0)
            logMessage("File error in %s, line %d: %s\r\n", path, fileError.line, fileError.reason);
        else
            logMessage("File error in %s: %s\r\n", path,
                       fileError.reason[0] ? fileError.reason : "nothing to program");
        return ProgramOutcome::FileError;
    }

    const ProgramOutcome mode = enterProgrammingMode(port, memory, settings.flagRS485, record);
    if (mode != ProgramOutcome::Done)
        return mode;

    showLoading(path);
    showParsing();
    statusLabel("Uploading");
    logAppendText("Uploading hex file to bootloader:\r\n");

    record->step = ProgramOutcome::UploadError;
    record->uploadAttempted = true;
    UploadCount count;
    const double startS = Timer();
    int lineResult = 0;
    bool good = sendRecordStream(image->data(), highestAddress, &count, &lineResult);
    if (good) {
        good = sendLine(END_RECORD_LINE, &count, &lineResult);
        showProgress(100, count, recordsToSend(highestAddress));
    }
    const double elapsedS = Timer() - startS;

    if (!good) {
        logAppendText("Error during upload.\r\n");
        if (lineResult == UPLOAD_LINE_PORT_GONE)
            return ProgramOutcome::PortGone;
        return lineResult == UPLOAD_LINE_PORT_ERROR ? ProgramOutcome::PortFailure
                                                    : ProgramOutcome::UploadError;
    }
    logAppendText("+\r\nUpload successful!\r\n");
    logAppendText(uploadSummaryLine(count.firmwareBytes, count.records, elapsedS).c_str());
    return ProgramOutcome::Done;
}

// The one end of every run, whatever the outcome: the status, the buttons
// back as the rules allow, the image released.
ProgramOutcome programRun(RunRecord *record)
{
    const ProgrammingRunMark runMark;  // the window asks before it leaves a run
    std::vector<unsigned char> image;
    bool allocated = true;
    try {
        image.assign(IMAGE_SIZE, 0xFF);
    } catch (const std::bad_alloc &) {
        allocated = false;
    }
    if (allocated) {
        dimButtons();
        record->outcome = runProgramming(&image, record);
    } else {
        // Nothing has been sent: the device is left as it was.
        logAppendText("Not enough memory for the image.\r\n");
        record->outcome = ProgramOutcome::FileError;
    }
    const EndStatus status = endStatus(*record);
    statusSet(status.colour, status.label);
    // A device that went away ends the connection before the buttons come
    // back: only the connect button may.
    if (record->outcome == ProgramOutcome::PortGone)
        connectionLost(record->port);
    undimButtons();
    std::vector<unsigned char>().swap(image);
    return record->outcome;
}

}  // namespace

ProgramOutcome programBootloader(void)
{
    RunRecord record;
    return programRun(&record);
}

int bootloaderProgram(void *)
{
    RunRecord record;
    programRun(&record);
    return record.uploadAttempted ? RUN_UPLOAD_ATTEMPTED : RUN_FAILED;
}
