// The programming run: programming mode, the firmware image, and the image
// sent as generated Intel HEX records under XON/XOFF flow control.

#include "jobs/programming.h"

#include "jobs/bootloader_image.h"
#include "jobs/connection.h"
#include "jobs/firmware_file.h"
#include "jobs/hex_loader.h"
#include "jobs/port_failure.h"
#include "jobs/protocol.h"
#include "jobs/upload_summary.h"
#include "state/reporter.h"

#include "readable_file.h"
#include "rs232.h"
#include "timing.h"
#include "utility.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

enum {
    SCRATCH_SIZE = WAKE_ANSWER_MAX_BYTES + 1
};

// Statistics of one upload, for the closing log line.
struct UploadCount {
    unsigned long records = 0;
    unsigned long firmwareBytes = 0;  // image bytes in the data records sent
};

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

// How a run ended, the step it was in (a failed port shows that step's
// status), and whether the upload was attempted.
struct RunRecord {
    ProgramOutcome outcome = ProgramOutcome::Done;
    Outcome why;
    bool uploadAttempted = false;
};

ProgramOutcome failed(RunRecord *record, ProgramOutcome outcome, Reason reason, Step step,
                      const std::string &text = std::string())
{
    record->why.reason = reason;
    record->why.step = step;
    record->why.text = text;
    return outcome;
}

// A port call's failure in its step: logged by the caller. A device that
// went away is told apart; the run's end closes its link.
ProgramOutcome portFailed(Session &s, RunRecord *record, Step step, int result)
{
    if (isPortGone(result)) {
        failed(record, ProgramOutcome::PortGone, Reason::PortGone, step,
               portFailureText(s.link.port, result));
        record->why.device = GetComDevice(s.link.port);
        return ProgramOutcome::PortGone;
    }
    return failed(record, ProgramOutcome::PortFailure, Reason::PortFailure, step,
                  portFailureText(s.link.port, result));
}

// An echo that came back wrong in a step: the step fails as its time-out
// does (the caller logs that), with the bytes as the reason.
ProgramOutcome echoFailed(Session &s, RunRecord *record, ProgramOutcome outcome, Step step)
{
    return failed(record, outcome, Reason::EchoMismatch, step,
                  portFailureText(s.link.port, kComEchoMismatch));
}

// The log line of a failed port call in a step.
void logPortFailure(Reporter &r, const char *where, const std::string &text)
{
    r.logText(std::string(where) + text + "\r\n");
}

// Steps of the programming-mode request; Done when the bootloader is ready
// for the first line, else the log tells why.
ProgramOutcome enterProgrammingMode(Session &s, RunRecord *record)
{
    Reporter &r = *s.reporter;
    const int port = s.link.port;
    char scratch[SCRATCH_SIZE];
    FlushInQ(port);
    // What the device answers to the wake byte is not looked at; a device
    // that went away gets nothing more.
    int result = ComWrtByte(port, WAKE_BYTE);
    if (!isPortGone(result)) {
        Delay(WAKE_PAUSE_S);
        result = ComRdTerm(port, scratch, WAKE_ANSWER_MAX_BYTES, XON);
    }
    if (isPortGone(result)) {
        const ProgramOutcome outcome = portFailed(s, record, Step::Xoff, result);
        logPortFailure(r, "Port error before the programming command: ", record->why.text);
        return outcome;
    }
    // The wake's answer is not looked at, but its echo must be right: the
    // command is not sent over a line that changes bytes.
    if (result == kComEchoMismatch) {
        echoFailed(s, record, ProgramOutcome::XoffError, Step::Xoff);
        logPortFailure(r, "Port error before the programming command: ", record->why.text);
        return ProgramOutcome::XoffError;
    }

    const char *command = s.memory == MEMORY_FLASH ? PROGRAM_FLASH_COMMAND : PROGRAM_EEPROM_COMMAND;
    ComWrt(port, command, int(std::strlen(command)));
    if (s.link.rs485)
        Delay(RS485_TURNAROUND_S);

    result = waitForByte(port, XOFF);
    if (result == kComTimeout || result == kComEchoMismatch) {
        r.logText("Timeout when waiting for XOFF after command.\r\n");
        if (result == kComEchoMismatch)
            return echoFailed(s, record, ProgramOutcome::XoffError, Step::Xoff);
        return failed(record, ProgramOutcome::XoffError, Reason::XoffTimeout, Step::Xoff);
    }
    if (result < 0) {
        const ProgramOutcome outcome = portFailed(s, record, Step::Xoff, result);
        logPortFailure(r, "Port error when waiting for XOFF after command: ", record->why.text);
        return outcome;
    }

    result = ComRdTerm(port, scratch, MODE_REPLY_MAX_BYTES, CR);
    if (result == 0 || result == kComTimeout || result == kComEchoMismatch) {
        r.logText("Timeout when entering programming mode.\r\n");
        if (result == kComEchoMismatch)
            return echoFailed(s, record, ProgramOutcome::ModeTimeout, Step::Mode);
        return failed(record, ProgramOutcome::ModeTimeout, Reason::ModeTimeout, Step::Mode);
    }
    if (result < 0) {
        const ProgramOutcome outcome = portFailed(s, record, Step::Mode, result);
        logPortFailure(r, "Port error when entering programming mode: ", record->why.text);
        return outcome;
    }
    scratch[result] = '\0';
    if (std::strncmp(scratch, FLASH_ACCEPTED, MODE_ACCEPT_CHARS) != 0 &&
        std::strncmp(scratch, EEPROM_ACCEPTED, MODE_ACCEPT_CHARS) != 0) {
        r.logText(std::string("Could not enter programming mode: ") + scratch + "\r\n");
        return failed(record, ProgramOutcome::ModeRefused, Reason::ModeRefused, Step::Mode,
                      scratch);
    }

    result = waitForByte(port, XON);
    if (result == kComTimeout || result == kComEchoMismatch) {
        r.logText("Timeout when waiting for XON after command.\r\n");
        if (result == kComEchoMismatch)
            return echoFailed(s, record, ProgramOutcome::XonError, Step::Xon);
        return failed(record, ProgramOutcome::XonError, Reason::XonTimeout, Step::Xon);
    }
    if (result < 0) {
        const ProgramOutcome outcome = portFailed(s, record, Step::Xon, result);
        logPortFailure(r, "Port error when waiting for XON after command: ", record->why.text);
        return outcome;
    }
    return ProgramOutcome::Done;
}

// The announcement of loading, where the run shows it: after programming
// mode was granted, or before a file error.
void showLoading(Reporter &r, const std::string &path)
{
    r.logText("Loading hex file " + path + "...\r\n");
}

void showParsing(Reporter &r)
{
    r.status(LedColour::Yellow, "Reading...");
    r.logText("Parsing hex file...\r\n");
}

// The status LED at the end of a run: a failed port shows its step's status.
void showEndStatus(Reporter &r, const RunRecord &record)
{
    if (record.outcome == ProgramOutcome::Done) {
        r.status(LedColour::Green, "Done!");
        return;
    }
    const char *label = "Upload Error";
    switch (record.why.step) {
    case Step::Xoff:
        label = "XOFF Error";
        break;
    case Step::Mode:
        label = "Mode Fail";
        break;
    case Step::Xon:
        label = "XON Error";
        break;
    case Step::File:
        label = "File Error";
        break;
    case Step::Connect:
    case Step::Upload:
    case Step::Start:
        break;
    }
    r.status(LedColour::Red, label);
}

// One record line sent and answered: uploadHexLine's result, and the
// port's words when it failed.
int sendRecordLine(Session &s, const char *line, std::string *portText)
{
    char answer[LINE_ANSWER_MAX_BYTES];
    const int port = s.link.port;
    Delay(LINE_PAUSE_S);
    int result = ComWrt(port, line, int(std::strlen(line)));
    if (result >= 0)
        result = ComRdTerm(port, answer, LINE_ANSWER_MAX_BYTES, XON);
    if (result == kComTimeout || result == kComEchoMismatch) {
        s.reporter->uploadLineTimedOut();
        s.reporter->logText("uploadHexLine -> timeout.\r\n");
        if (result == kComEchoMismatch) {
            *portText = portFailureText(port, result);
            return UPLOAD_LINE_ECHO_MISMATCH;
        }
        return UPLOAD_LINE_TIMEOUT;
    }
    if (result < 0) {
        *portText = portFailureText(port, result);
        s.reporter->logText("uploadHexLine -> port error: " + *portText + ".\r\n");
        return isPortGone(result) ? UPLOAD_LINE_PORT_GONE : UPLOAD_LINE_PORT_ERROR;
    }
    return result & 0xFF;
}

// Sends the image's record lines, with progress after each data record and
// the segment record that may follow it (only when the whole percentage
// moves), and once more when the end record has gone too, so that the
// counts end at all of the lines. False when a line failed; *lineResult is
// then uploadHexLine's.
bool sendImage(Session &s, const unsigned char *image, uint32_t highestAddress, UploadCount *count,
               int *lineResult, std::string *portText)
{
    RecordLines lines(image, highestAddress);
    const long long total = countRecordLines(highestAddress).lines;
    const uint32_t lastBlock = lines.blocks() - 1;
    char line[RECORD_LINE_SIZE];
    uint32_t imageBytes = 0;
    int shownPercentage = -1;
    while (lines.next(line, &imageBytes)) {
        *lineResult = sendRecordLine(s, line, portText);
        if (*lineResult < 0)
            return false;
        ++count->records;
        count->firmwareBytes += imageBytes;
        const uint32_t done = lines.blocksDone();
        if (lines.segmentPending() || lines.ended() || done > lastBlock)
            continue;
        const int percentage = int((done - 1) * 100u / lastBlock);
        if (percentage != shownPercentage) {
            s.reporter->progress(percentage, static_cast<long long>(count->records), total);
            shownPercentage = percentage;
        }
    }
    s.reporter->progress(100, static_cast<long long>(count->records), total);
    return true;
}

// The run from the file to the last line; its end is the caller's.
ProgramOutcome runProgramming(Session &s, std::vector<unsigned char> *image, RunRecord *record)
{
    PreciseTimingScope preciseTiming;
    Reporter &r = *s.reporter;
    if (s.memory != MEMORY_FLASH && s.memory != MEMORY_EEPROM) {
        r.logText("Could not enter programming mode: no memory chosen.\r\n");
        return failed(record, ProgramOutcome::ModeRefused, Reason::ModeRefused, Step::Mode);
    }
    const std::string &path = s.firmwarePath;
    record->why.file = path;

    // The file is read before programming mode is asked for: a file that
    // cannot be used must not leave the device erased and in programming mode.
    uint32_t highestAddress = 0;
    const unsigned char *bytes = nullptr;
    ImageLoad load;  // what this run read of the file, when it read it
    uint32_t storedCrc = 0;
    if (s.prepared && s.prepared->highestAddress > 0 &&
        s.prepared->highestAddress <= s.prepared->bytes.size()) {
        bytes = s.prepared->bytes.data();
        highestAddress = s.prepared->highestAddress;
    } else {
        bool notOpened = false;
        const bool ok = readPlannedImage(path, s.plan, image->data(), IMAGE_SIZE, &load, &notOpened,
                                         &storedCrc);
        if (notOpened) {
            showLoading(r, path);
            r.logText("Could not open file " + path + ".\r\n");
            r.logText("The file " + load.error.reason + ".\r\n");
            return failed(record, ProgramOutcome::FileError, Reason::FileNotOpened, Step::File,
                          load.error.reason);
        }
        if (!ok || load.highestAddress == 0 || load.highestAddress > IMAGE_SIZE) {
            showLoading(r, path);
            showParsing(r);
            record->why.line = ok ? 0 : load.error.line;
            failed(record, ProgramOutcome::FileError, Reason::FileUnusable, Step::File,
                   !ok && !load.error.reason.empty() ? load.error.reason : "nothing to program");
            r.logText(reasonText(record->why) + "\r\n");
            return ProgramOutcome::FileError;
        }
        bytes = image->data();
        highestAddress = load.highestAddress;
    }

    const ProgramOutcome mode = enterProgrammingMode(s, record);
    if (mode != ProgramOutcome::Done)
        return mode;

    showLoading(r, path);
    showParsing(r);
    // Programmed as they are, but worth a word: segments left out, records
    // that disagree (a prepared image was told of by its front-end).
    for (const std::string &notice : load.notices)
        r.notice(path + ": " + notice);
    r.statusLabel("Uploading");
    r.logText("Uploading hex file to bootloader:\r\n");

    record->uploadAttempted = true;
    UploadCount count;
    const double startS = Timer();
    int lineResult = 0;
    std::string portText;
    const bool good = sendImage(s, bytes, highestAddress, &count, &lineResult, &portText);
    const double elapsedS = Timer() - startS;

    if (!good) {
        r.logText("Error during upload.\r\n");
        if (lineResult == UPLOAD_LINE_PORT_GONE) {
            record->why.device = GetComDevice(s.link.port);
            return failed(record, ProgramOutcome::PortGone, Reason::PortGone, Step::Upload,
                          portText);
        }
        if (lineResult == UPLOAD_LINE_ECHO_MISMATCH)
            return failed(record, ProgramOutcome::UploadError, Reason::EchoMismatch, Step::Upload,
                          portText);
        if (lineResult == UPLOAD_LINE_PORT_ERROR)
            return failed(record, ProgramOutcome::PortFailure, Reason::PortFailure, Step::Upload,
                          portText);
        return failed(record, ProgramOutcome::UploadError, Reason::UploadTimeout, Step::Upload);
    }
    r.logText("+\r\nUpload successful!\r\n");
    std::string summary = uploadSummaryLine(count.firmwareBytes, count.records, elapsedS);
    r.logText(summary);
    if (!s.prepared && s.plan.crc.wanted) {
        HexImageSummary sent;
        summarizeImage(bytes, load, &sent);
        sent.crcAddress = s.plan.crc.address;
        sent.storedCrc = storedCrc;
        r.notice(crcStoredText(s.memory, sent));
    }
    while (!summary.empty() && (summary.back() == '\n' || summary.back() == '\r'))
        summary.pop_back();
    record->why.reason = Reason::Done;
    record->why.step = Step::Upload;
    record->why.text = summary;
    return ProgramOutcome::Done;
}

}  // namespace

int uploadHexLine(Session &s, const char *line)
{
    std::string portText;
    return sendRecordLine(s, line, &portText);
}

ProgramOutcome programBootloader(Session &s, bool *uploadAttempted)
{
    RunRecord record;
    record.why.port = s.link.port;
    s.reporter->runStarted();
    std::vector<unsigned char> image;
    bool allocated = true;
    try {
        image.assign(IMAGE_SIZE, 0xFF);
    } catch (const std::bad_alloc &) {
        allocated = false;
    }
    if (allocated) {
        record.outcome = runProgramming(s, &image, &record);
    } else {
        // Nothing has been sent: the device is left as it was.
        s.reporter->logText("Not enough memory for the image.\r\n");
        record.outcome =
            failed(&record, ProgramOutcome::FileError, Reason::OutOfMemory, Step::File);
    }
    showEndStatus(*s.reporter, record);
    // A device that went away ends the link before the buttons come back:
    // only the connect button may.
    if (record.outcome == ProgramOutcome::PortGone)
        connectionLost(s);
    s.reporter->runEnded(record.why);
    std::vector<unsigned char>().swap(image);
    if (uploadAttempted)
        *uploadAttempted = record.uploadAttempted;
    return record.outcome;
}
