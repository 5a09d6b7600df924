// A program's console: log to standard output, status to standard error.

#include "console_output.h"

#include "console_progress.h"
#include "utility.h"

#include <csignal>

namespace korvex {
namespace {

// Serialises everything a program says onto a log stream, an error stream and an optional stream
// of JSON lines. Apart from setWorkBytes, the public methods take mutex_ and then call private
// helpers that expect it to be held; the mutex is not recursive, so a helper must not call back
// into a locking method. Log text runs through forConsole once and then to printAboveBar and
// jsonLog. barActive_ says that a run of progress has begun, barDrawn_ that its bar stands on the
// terminal, and endBar closes both.
constexpr double kRedrawIntervalS = 0.1;
constexpr double kFullPercent = 100.0;
constexpr char kEraseLine[] = "\r\033[K";
constexpr unsigned char kDelete = 0x7F;
constexpr unsigned char kFirstPrintable = 0x20;

bool isTerminal(FILE *stream)
{
    return stream != nullptr && StreamIsTerminal(stream);
}

}  // namespace

ConsoleOutput::ConsoleOutput(const ConsoleOutputConfig &config) : config_(config)
{
#ifdef SIGPIPE
    // A reader that goes away (korvex-flash | grep -q ...) must not kill the
    // program in the middle of a job: the lost output is only lost output.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // The null streams are replaced before the terminal checks below, which must look at the
    // streams that will really be written.
    if (config_.out == nullptr)
        config_.out = stdout;
    if (config_.err == nullptr)
        config_.err = stderr;
    drawLines_ =
        !config_.quiet && (config_.progress == ConsoleProgress::Always ||
                           (config_.progress == ConsoleProgress::Auto && isTerminal(config_.err)));
    // Activity lines depend on drawLines_ alone, so they still appear when only the bar is turned
    // off.
    drawBar_ = drawLines_ && config_.progressBar;
    sanitize_ = config_.sanitizeTerminalLog && isTerminal(config_.out);
    lastLabel_ = config_.label;
}

// The log as the window shows it: a line end is "\n" whatever it was.
std::string ConsoleOutput::forConsole(const std::string &text)
{
    std::string shown;
    // Each input byte gives at most one output byte, so this one reservation is enough.
    shown.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // The flag outlives the call: "split\r" prints its line end at once, and the "\n" that
        // opens the next text is then dropped.
        if (swallowLineFeed_) {
            swallowLineFeed_ = false;
            if (c == '\n')
                continue;
        }
        if (c == '\r') {
            shown += '\n';
            swallowLineFeed_ = true;
        } else if (sanitize_ && ((c < kFirstPrintable && c != '\n' && c != '\t') || c == kDelete)) {
            // Bytes from 0x80 up pass unchanged, which keeps UTF-8 whole; an escape byte before
            // "[2J" leaves the harmless text "?[2J".
            shown += '?';
        } else {
            shown += ch;
        }
    }
    return shown;
}

void ConsoleOutput::log(const std::string &text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (text.empty())
        return;
    // Converted once for both outputs, because forConsole moves swallowLineFeed_ on and a second
    // pass over the same text could drop a line feed.
    const std::string shown = forConsole(text);
    if (config_.plainLog && !config_.quiet)
        printAboveBar(config_.out, shown);
    if (config_.json != nullptr)
        jsonLog(shown);
}

void ConsoleOutput::logRestarted()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A line feed that opens the new text does not belong to a carriage return of the old one.
    swallowLineFeed_ = false;
}

// Whole lines only; the rest waits for its line end.
void ConsoleOutput::jsonLog(const std::string &shown)
{
    // After "ab\ncd" the event "ab" is written and "cd" is kept; a following "ef\n" then gives
    // "cdef".
    jsonLine_ += shown;
    size_t start = 0;
    for (size_t end; (end = jsonLine_.find('\n', start)) != std::string::npos; start = end + 1)
        writeJson("{\"event\":\"log\",\"text\":" +
                  JsonQuoted(jsonLine_.substr(start, end - start)) + "}");
    jsonLine_.erase(0, start);
}

void ConsoleOutput::writeJson(const std::string &object)
{
    fputs(object.c_str(), config_.json);
    fputc('\n', config_.json);
    // Flushed line by line so that a program reading a pipe gets each event when it happens.
    fflush(config_.json);
}

void ConsoleOutput::jsonProgress(double now)
{
    char text[160];
    Fmt(text, "{\"event\":\"progress\",\"percent\":%d", static_cast<int>(percent_));
    std::string object = text;
    if (total_ > 0) {
        const double elapsed = now - barStart_;
        // Read once, so that the test and the share below use the same value while another thread
        // may set it.
        const long long bytes = workBytes_.load();
        Fmt(text, ",\"records\":%lld,\"total\":%lld", done_, total_);
        object += text;
        if (bytes > 0) {
            // With 1000 bytes and 50 of 200 units done this gives 250; the product is formed in
            // double, where it cannot overflow as an integer would.
            Fmt(text, ",\"bytes\":%lld",
                static_cast<long long>(static_cast<double>(bytes) * done_ / total_));
            object += text;
        }
        const ProgressEstimate estimate = EstimateProgress(done_, total_, elapsed);
        if (estimate.known) {
            Fmt(text, ",\"rate\":%.1f,\"seconds_left\":%.1f", estimate.rate, estimate.secondsLeft);
            object += text;
        }
    }
    writeJson(object + "}");
}

void ConsoleOutput::status(const std::string &label)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returning here also leaves a running bar and the activity line in place.
    if (label == lastLabel_)
        return;
    lastLabel_ = label;
    // A new status ends the bar of the step before it, and what the
    // activity line said.
    endBar();
    if (activityDrawn_) {
        // Needs no flush of its own: an activity line exists only when not quiet, and then
        // printAboveBar flushes the same stream.
        fputs(kEraseLine, config_.err);
        activityDrawn_ = false;
    }
    if (!config_.quiet)
        printAboveBar(config_.err, "status: " + label + "\n");
    if (config_.json != nullptr)
        writeJson("{\"event\":\"status\",\"label\":" + JsonQuoted(label) + "}");
}

void ConsoleOutput::progress(double percent, long long done, long long total,
                             const std::string &unit)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const bool known = total > 0;
    done_ = known ? done : 0;
    total_ = known ? total : 0;
    unit_ = known ? unit : std::string();
    const double now = Timer();
    if (!barActive_) {
        // After a bar that ended at 100, another 100 is ignored while a 0 opens a new run.
        if (percent == barEndedAt_)
            return;  // the value the last bar ended with, set again
        barActive_ = true;
        barDrawn_ = false;
        barStart_ = now;
        jsonShown_ = false;
    }
    const bool step = percent != percent_ || !jsonShown_;
    percent_ = percent;
    // For the values 0, 50, 50, 0 in a new run, events are written for the first 50 and the last
    // 0: a run does not open with 0, but a fall back to it is reported.
    if (config_.json != nullptr && step && (percent > 0.0 || jsonShown_)) {
        jsonShown_ = true;
        jsonProgress(now);
    }
    if (!drawBar_)
        return;
    // The full bar ignores the redraw interval, so the line left standing shows 100 % however fast
    // the last steps came.
    if (percent >= kFullPercent) {
        drawBar(now);
        endBar();
        return;
    }
    // The first draw comes as soon as the value passes 0; later ones wait for the interval, which
    // limits them to about ten a second.
    if ((!barDrawn_ && percent > 0.0) || (barDrawn_ && now - lastDraw_ >= kRedrawIntervalS))
        drawBar(now);
}

void ConsoleOutput::setWorkBytes(long long bytes)
{
    // Takes no lock because the value is atomic; it shows up with the next JSON progress event.
    workBytes_ = bytes;
}

void ConsoleOutput::drawBar(double now)
{
    ProgressLineParts parts;
    parts.percent = percent_;
    parts.elapsedS = now - barStart_;
    if (total_ > 0) {
        parts.done = done_;
        parts.total = total_;
        parts.unit = unit_;
    }
    const std::string line = kEraseLine + ProgressLine(parts, ConsoleColumns(config_.err));
    fputs(line.c_str(), config_.err);
    fflush(config_.err);
    // The bar has just overwritten the line, so an activity text there must not be drawn again
    // later.
    activityDrawn_ = false;
    barDrawn_ = true;
    lastDraw_ = now;
}

// Leaves a drawn bar standing on its own line.
void ConsoleOutput::endBar()
{
    if (!barActive_)
        return;
    barActive_ = false;
    if (barDrawn_) {
        fputc('\n', config_.err);
        fflush(config_.err);
        barEndedAt_ = percent_;
    } else {
        // No percentage from 0 to 100 equals -1, so after an undrawn bar the next value starts a
        // new run.
        barEndedAt_ = -1.0;
    }
    barDrawn_ = false;
}

// Prints a text while a bar may stand on the terminal's last line: the bar
// is taken away, the text printed, and the bar drawn again below it.
void ConsoleOutput::printAboveBar(FILE *stream, const std::string &text)
{
    const bool barShown = barActive_ && barDrawn_;
    const bool activityShown = activityDrawn_;
    if (barShown || activityShown) {
        fputs(kEraseLine, config_.err);
        // The erase has to reach the terminal before the text, which may go through another stream
        // with its own buffer.
        fflush(config_.err);
        activityDrawn_ = false;
    }
    fwrite(text.data(), 1, text.size(), stream);
    fflush(stream);
    if (barShown)
        drawBar(Timer());
    else if (activityShown)
        drawActivity();
}

void ConsoleOutput::drawActivity()
{
    // The text must stay on one row, since kEraseLine clears only the row that the cursor is on.
    const std::string line = kEraseLine + FitToColumns(activity_, ConsoleColumns(config_.err));
    fputs(line.c_str(), config_.err);
    fflush(config_.err);
    activityDrawn_ = true;
}

void ConsoleOutput::message(const std::string &text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string shown = text;
    // Trailing line ends are cut so that exactly one follows; an empty message still prints an
    // empty line.
    while (!shown.empty() && shown.back() == '\n')
        shown.pop_back();
    printAboveBar(config_.err, shown + "\n");
}

void ConsoleOutput::note(const std::string &line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    printAboveBar(config_.err, line + "\n");
}

void ConsoleOutput::showActivity(const std::string &text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!drawLines_ || (barActive_ && barDrawn_))
        return;
    activity_ = text;
    drawActivity();
}

void ConsoleOutput::endActivity()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Drawing a bar clears activityDrawn_, so this cannot wipe a bar that has taken the line.
    if (activityDrawn_) {
        fputs(kEraseLine, config_.err);
        fflush(config_.err);
    }
    activityDrawn_ = false;
    activity_.clear();
}

void ConsoleOutput::flush()
{
    std::lock_guard<std::mutex> lock(mutex_);
    endBar();
    if (activityDrawn_)
        fputs(kEraseLine, config_.err);
    activityDrawn_ = false;
    fflush(config_.out);
    fflush(config_.err);
}

std::string JsonQuoted(const std::string &text)
{
    std::string quoted = "\"";
    char escape[8];
    for (size_t k = 0; k < text.size(); ++k) {
        const auto c = static_cast<unsigned char>(text[k]);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += text[k];
        } else if (c < 0x20 || c == 0x7F) {
            Fmt(escape, "\\u%04x", static_cast<unsigned>(c));
            quoted += escape;
        } else if (c < 0x80) {
            quoted += text[k];
        } else {
            // Well-formed UTF-8 passes; a stray byte (a device's noise) is
            // taken as Latin-1 so that the line stays valid JSON.
            const size_t length = c >= 0xF5 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
            // For the bytes E2 82 and "x" the length is 3 but n stops at 2, so E2 alone is escaped
            // and 82 is judged by itself in the next round.
            size_t n = 1;
            while (length != 0 && n < length && k + n < text.size() &&
                   (static_cast<unsigned char>(text[k + n]) & 0xC0) == 0x80)
                ++n;
            if (length != 0 && n == length) {
                quoted.append(text, k, length);
                // The loop's own ++k steps over the last byte of the sequence.
                k += length - 1;
            } else {
                Fmt(escape, "\\u%04x", static_cast<unsigned>(c));
                quoted += escape;
            }
        }
    }
    return quoted + "\"";
}

}  // namespace korvex
