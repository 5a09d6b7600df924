// What korvex-flash says besides the log: notices, the wire trace of -v, and
// the failure report of -q.

#include "verbosity.h"

#include "com_trace.h"
#include "rs232.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

namespace {

// Decides what reaches the console at each verbosity level. setVerbosity stores the level and
// hooks onComTrace into the serial port's trace, which hands events to gWire. There, single-byte
// writes and record lines are held back and summed up, then written out before any line that would
// otherwise overtake them. A mutex guards the held state, and the level is atomic so that other
// threads can read it. notice and reportQuietFailure complement each other: the first is silent in
// quiet mode, the second speaks only then.
constexpr char XON = 0x11;
constexpr size_t SHORT_WRITE_BYTES = 8;  // shown byte by byte; longer runs are counted

std::atomic<int> gVerbosity{VERBOSITY_NORMAL};

// ---- the wire trace ---------------------------------------------------------------------

// Bytes as a C string literal: printable ASCII as it is, the rest escaped.
std::string quoted(const std::string &bytes)
{
    std::string text = "\"";
    for (const char ch : bytes) {
        // Where char is signed, bytes from 0x80 up would be negative and could not be printed as
        // two hex digits without this cast.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\r')
            text += "\\r";
        else if (c == '\n')
            text += "\\n";
        else if (c == '"' || c == '\\')
            text += std::string("\\") + ch;
        else if (c >= 0x20 && c < 0x7F)
            text += ch;
        else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            text += escape;
        }
    }
    return text + "\"";
}

// A failed call in words: the port's own, else what the result means.
std::string failureWords(const ComTrace &trace)
{
    if (!trace.text.empty())
        return trace.text;
    switch (trace.result) {
    case kComTimeout:
        return "timed out";
    case kComGone:
        return "the device went away";
    case kComClosed:
        return "the port was closed";
    case kComNotOpen:
        return "the port is not open";
    default:
        return "error " + std::to_string(trace.result);
    }
}

bool isRecordLine(const std::string &bytes)
{
    // The size is tested first because front() and back() need a string that is not empty.
    return bytes.size() > 1 && bytes.front() == ':' && bytes.back() == '\n';
}

// Writes of single bytes (the synchronisation) are gathered until something
// else happens on the port; record lines and their XONs are counted below -vv.
struct WireTrace {
    std::mutex mutex;
    int port = 0;
    std::string singles;
    long recordLines = 0;
    long recordAnswers = 0;

    void say(const std::string &what)
    {
        consoleNote("wire: COM" + std::to_string(port) + " " + what);
    }

    void flushSingles()
    {
        if (singles.empty())
            return;
        // Up to 8 bytes are shown as they are; from 9 on, only the count of each value is told.
        if (singles.size() <= SHORT_WRITE_BYTES) {
            say("> " + quoted(singles));
        } else {
            // In the order the values first came: "55 x1500" or "55 x1500, 20 x150".
            std::vector<unsigned char> order;
            std::map<unsigned char, long> counts;
            for (const char ch : singles) {
                const auto c = static_cast<unsigned char>(ch);
                // The map creates a missing count as 0, so the old value is 0 exactly once per
                // byte value, and order lists each value once.
                if (counts[c]++ == 0)
                    order.push_back(c);
            }
            std::string text = "> " + std::to_string(singles.size()) + " bytes one at a time:";
            for (size_t k = 0; k < order.size(); ++k) {
                char part[32];
                std::snprintf(part, sizeof part, "%s 0x%02X x%ld", k == 0 ? "" : ",", order[k],
                              counts[order[k]]);
                text += part;
            }
            say(text);
        }
        singles.clear();
    }

    void flushRecords()
    {
        if (recordLines == 0)
            return;
        say("> " + std::to_string(recordLines) + " record lines, " + std::to_string(recordAnswers) +
            " answered with XON (-vv shows each)");
        recordLines = 0;
        recordAnswers = 0;
    }

    // At most one of the two has anything to tell, since handle flushes the one before it adds to
    // the other.
    void flushAll()
    {
        flushSingles();
        flushRecords();
    }

    void handle(const ComTrace &trace)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // What is held belongs to the previous port, and say() prints the member port, so the
        // flush must come before the new number is stored.
        if (trace.port != port)
            flushAll();
        port = trace.port;
        // Read once, so a change of level from another thread cannot split the handling of one
        // event.
        const bool eachRecord = gVerbosity >= VERBOSITY_RECORDS;
        switch (trace.event) {
        case COM_TRACE_OPENED:
            flushAll();
            say("opened: " + trace.text);
            break;
        case COM_TRACE_TIMEOUT:
            flushAll();
            say(trace.text);
            break;
        case COM_TRACE_WRITTEN:
            if (trace.result < 0) {
                flushAll();
                say("> write failed: " + failureWords(trace));
            } else if (trace.bytes.size() == 1) {
                flushRecords();
                singles += trace.bytes;
            } else if (!eachRecord && isRecordLine(trace.bytes)) {
                flushSingles();
                ++recordLines;
            } else {
                flushAll();
                say("> " + quoted(trace.bytes));
            }
            break;
        case COM_TRACE_READ:
            flushSingles();
            // While record lines are being counted, an answer ending in XON is counted too and the
            // run goes on. Any other result falls through, so the count is told first and the odd
            // answer or failure appears after it.
            if (recordLines > 0 && !trace.bytes.empty() && trace.bytes.back() == XON &&
                !eachRecord) {
                ++recordAnswers;
                break;
            }
            flushRecords();
            // A time-out can still bring some bytes, so it is handled apart from the other
            // failures and shows what did arrive.
            if (trace.result == kComTimeout)
                say("< " + (trace.bytes.empty() ? std::string() : quoted(trace.bytes) + " ") +
                    "(no more within the time-out)");
            else if (trace.result < 0)
                say("< read failed: " + failureWords(trace));
            else
                say("< " + quoted(trace.bytes));
            break;
        case COM_TRACE_CLOSED:
            flushAll();
            say("closed");
            break;
        }
    }
};

WireTrace gWire;

void onComTrace(const ComTrace &trace)
{
    gWire.handle(trace);
}

}  // namespace

void setVerbosity(int level)
{
    gVerbosity = level;
    // Below the wire level the handler is taken out entirely, so gWire gets no events.
    SetComTraceHandler(level >= VERBOSITY_WIRE ? onComTrace : nullptr);
}

int verbosity(void)
{
    return gVerbosity;
}

void notice(const std::string &line)
{
    if (gVerbosity > VERBOSITY_QUIET)
        consoleNote(line);
}

void reportQuietFailure(const StepFailure &failure)
{
    if (gVerbosity != VERBOSITY_QUIET)
        return;
    // With neither a label nor a log there is nothing to report, not even the status line.
    if (failure.label.empty() && failure.log.empty())
        return;
    const std::string &log = failure.log;
    std::string report = "status: " + failure.label + "\n";
    // The log's line ends, CR LF or CR alone, as single line ends.
    std::string line;
    for (size_t k = 0; k < log.size(); ++k) {
        const char c = log[k];
        // CR LF counts as one line end, so "a\r\nb\rc" gives the three lines a, b and c.
        if (c == '\r' || c == '\n') {
            if (c == '\r' && k + 1 < log.size() && log[k + 1] == '\n')
                ++k;
            report += "  " + line + "\n";
            line.clear();
        } else {
            // A device's control bytes must not drive the terminal.
            const auto byte = static_cast<unsigned char>(c);
            // An escape byte 0x1B becomes '?', while tabs stay. Bytes from 0x80 up pass unchanged,
            // which keeps UTF-8 text readable.
            line += (byte < 0x20 && c != '\t') || byte == 0x7F ? '?' : c;
        }
    }
    // The log may stop without a line end; its last line is added here.
    if (!line.empty())
        report += "  " + line + "\n";
    std::fputs(report.c_str(), stderr);
    std::fflush(stderr);
}
