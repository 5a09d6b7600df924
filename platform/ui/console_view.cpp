// The console view: log to standard output, status to standard error.

#include "console_view.h"

#include "console_progress.h"
#include "panel_model.h"
#include "userint.h"
#include "utility.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <string>

namespace korvex {
namespace {

constexpr double kRedrawIntervalS = 0.1;
constexpr double kFullPercent = 100.0;
constexpr size_t kLabelBytes = 256;
constexpr char kEraseLine[] = "\r\033[K";
constexpr unsigned char kDelete = 0x7F;
constexpr unsigned char kFirstPrintable = 0x20;

std::atomic<long long> gWorkBytes{0};

bool isTerminal(FILE *stream)
{
    return stream != nullptr && StreamIsTerminal(stream);
}

class ConsoleView final : public View {
public:
    explicit ConsoleView(const ConsoleViewConfig &config) : config_(config)
    {
        if (config_.out == nullptr)
            config_.out = stdout;
        if (config_.err == nullptr)
            config_.err = stderr;
        drawLines_ = !config_.quiet &&
                     (config_.progress == ConsoleProgress::Always ||
                      (config_.progress == ConsoleProgress::Auto && isTerminal(config_.err)));
        drawBar_ = drawLines_ && config_.progressControl != 0;
        sanitize_ = config_.sanitizeTerminalLog && isTerminal(config_.out);
        // What stands in the log and on the LED now is not news.
        GetTextBoxTail(config_.logPanel, config_.logControl, &epoch_, 0, &offset_);
        lastLabel_ = ledLabel();
    }

    int init(char *[]) override { return 1; }

    int run() override
    {
        std::unique_lock<std::mutex> lock(loopMutex_);
        loopWake_.wait(lock, [this] { return quitRequested_; });
        quitRequested_ = false;
        return quitResult_;
    }

    void quit(int result) override
    {
        {
            std::lock_guard<std::mutex> lock(loopMutex_);
            quitRequested_ = true;
            quitResult_ = result;
        }
        loopWake_.notify_all();
    }

    void messagePopup(const char *, const char *message) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string text = message ? message : "";
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        printAboveBar(config_.err, text + "\n");
    }

    int fileSelectPopup(const char *, const char *, const char *, const char *, bool,
                        std::string *) override
    {
        return VAL_NO_FILE_SELECTED;
    }

    void panelChanged(int, unsigned) override {}

    void controlChanged(int panel, int control, unsigned what) override
    {
        if (panel == config_.logPanel && control == config_.logControl && (what & CHANGED_TEXT))
            logChanged();
        if (panel == config_.statusPanel && control == config_.ledControl &&
            (what & CHANGED_ATTRIBUTES))
            ledChanged();
        if (config_.progressControl != 0 && panel == config_.statusPanel &&
            control == config_.progressControl && (what & CHANGED_VALUE))
            progressChanged();
    }

    void flush()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        endBar();
        if (activityDrawn_)
            fputs(kEraseLine, config_.err);
        activityDrawn_ = false;
        fflush(config_.out);
        fflush(config_.err);
    }

private:
    std::string ledLabel() const
    {
        char label[kLabelBytes] = "";
        GetCtrlAttribute(config_.statusPanel, config_.ledControl, ATTR_LABEL_TEXT, label,
                         sizeof label);
        return label;
    }

    // The log as the window shows it: a line end is "\n" whatever it was.
    std::string forConsole(const std::string &text)
    {
        std::string shown;
        shown.reserve(text.size());
        for (const char ch : text) {
            const auto c = static_cast<unsigned char>(ch);
            if (swallowLineFeed_) {
                swallowLineFeed_ = false;
                if (c == '\n')
                    continue;
            }
            if (c == '\r') {
                shown += '\n';
                swallowLineFeed_ = true;
            } else if (sanitize_ &&
                       ((c < kFirstPrintable && c != '\n' && c != '\t') || c == kDelete)) {
                shown += '?';
            } else {
                shown += ch;
            }
        }
        return shown;
    }

    void logChanged()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t epochBefore = epoch_;
        size_t end = 0;
        const std::string tail =
            GetTextBoxTail(config_.logPanel, config_.logControl, &epoch_, offset_, &end);
        if (epoch_ != epochBefore)
            swallowLineFeed_ = false;  // cleared or rewritten: a new start
        offset_ = end;
        if (tail.empty())
            return;
        const std::string shown = forConsole(tail);
        if (config_.plainLog && !config_.quiet)
            printAboveBar(config_.out, shown);
        if (config_.json != nullptr)
            jsonLog(shown);
    }

    // Whole lines only; the rest waits for its line end.
    void jsonLog(const std::string &shown)
    {
        jsonLine_ += shown;
        size_t start = 0;
        for (size_t end; (end = jsonLine_.find('\n', start)) != std::string::npos; start = end + 1)
            writeJson("{\"event\":\"log\",\"text\":" +
                      JsonQuoted(jsonLine_.substr(start, end - start)) + "}");
        jsonLine_.erase(0, start);
    }

    void writeJson(const std::string &object)
    {
        fputs(object.c_str(), config_.json);
        fputc('\n', config_.json);
        fflush(config_.json);
    }

    void jsonProgress(double now)
    {
        char text[160];
        Fmt(text, "{\"event\":\"progress\",\"percent\":%d", static_cast<int>(percent_));
        std::string object = text;
        ControlState c;
        if (GetControlState(config_.statusPanel, config_.progressControl, &c) &&
            c.progressTotal > 0) {
            const double elapsed = now - barStart_;
            const long long bytes = gWorkBytes.load();
            Fmt(text, ",\"records\":%lld,\"total\":%lld", c.progressDone, c.progressTotal);
            object += text;
            if (bytes > 0) {
                Fmt(text, ",\"bytes\":%lld",
                    static_cast<long long>(static_cast<double>(bytes) * c.progressDone /
                                           c.progressTotal));
                object += text;
            }
            const ProgressEstimate estimate =
                EstimateProgress(c.progressDone, c.progressTotal, elapsed);
            if (estimate.known) {
                Fmt(text, ",\"rate\":%.1f,\"seconds_left\":%.1f", estimate.rate,
                    estimate.secondsLeft);
                object += text;
            }
        }
        writeJson(object + "}");
    }

    void ledChanged()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string label = ledLabel();
        if (label == lastLabel_)
            return;
        lastLabel_ = label;
        // A new status ends the bar of the step before it, and what the
        // activity line said.
        endBar();
        if (activityDrawn_) {
            fputs(kEraseLine, config_.err);
            activityDrawn_ = false;
        }
        if (!config_.quiet)
            printAboveBar(config_.err, "status: " + label + "\n");
        if (config_.json != nullptr)
            writeJson("{\"event\":\"status\",\"label\":" + JsonQuoted(label) + "}");
    }

    void progressChanged()
    {
        double percent = 0.0;
        if (GetCtrlVal(config_.statusPanel, config_.progressControl, &percent) < 0)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        const double now = Timer();
        if (!barActive_) {
            if (percent == barEndedAt_)
                return;  // the value the last bar ended with, set again
            barActive_ = true;
            barDrawn_ = false;
            barStart_ = now;
            jsonShown_ = false;
        }
        const bool step = percent != percent_ || !jsonShown_;
        percent_ = percent;
        if (config_.json != nullptr && step && (percent > 0.0 || jsonShown_)) {
            jsonShown_ = true;
            jsonProgress(now);
        }
        if (!drawBar_)
            return;
        if (percent >= kFullPercent) {
            drawBar(now);
            endBar();
            return;
        }
        if ((!barDrawn_ && percent > 0.0) || (barDrawn_ && now - lastDraw_ >= kRedrawIntervalS))
            drawBar(now);
    }

    void drawBar(double now)
    {
        ProgressLineParts parts;
        parts.percent = percent_;
        parts.elapsedS = now - barStart_;
        ControlState c;
        if (GetControlState(config_.statusPanel, config_.progressControl, &c) &&
            c.progressTotal > 0) {
            parts.done = c.progressDone;
            parts.total = c.progressTotal;
            parts.unit = c.progressUnit;
        }
        const std::string line = kEraseLine + ProgressLine(parts, ConsoleColumns(config_.err));
        fputs(line.c_str(), config_.err);
        fflush(config_.err);
        activityDrawn_ = false;
        barDrawn_ = true;
        lastDraw_ = now;
    }

    // Leaves a drawn bar standing on its own line.
    void endBar()
    {
        if (!barActive_)
            return;
        barActive_ = false;
        if (barDrawn_) {
            fputc('\n', config_.err);
            fflush(config_.err);
            barEndedAt_ = percent_;
        } else {
            barEndedAt_ = -1.0;
        }
        barDrawn_ = false;
    }

    // Prints a text while a bar may stand on the terminal's last line: the
    // bar is taken away, the text printed, and the bar drawn again below it.
    void printAboveBar(FILE *stream, const std::string &text)
    {
        const bool barShown = barActive_ && barDrawn_;
        const bool activityShown = activityDrawn_;
        if (barShown || activityShown) {
            fputs(kEraseLine, config_.err);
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

    void drawActivity()
    {
        const std::string line = kEraseLine + FitToColumns(activity_, ConsoleColumns(config_.err));
        fputs(line.c_str(), config_.err);
        fflush(config_.err);
        activityDrawn_ = true;
    }

public:
    void showActivity(const std::string &text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!drawLines_ || (barActive_ && barDrawn_))
            return;
        activity_ = text;
        drawActivity();
    }

    void endActivity()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (activityDrawn_) {
            fputs(kEraseLine, config_.err);
            fflush(config_.err);
        }
        activityDrawn_ = false;
        activity_.clear();
    }

    void note(const std::string &line)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        printAboveBar(config_.err, line + "\n");
    }

private:
    ConsoleViewConfig config_;
    bool drawLines_ = false;  // bar and activity lines: on a terminal, not quiet
    bool drawBar_ = false;
    std::string activity_;
    bool activityDrawn_ = false;
    bool sanitize_ = false;

    std::mutex mutex_;
    uint64_t epoch_ = 0;
    size_t offset_ = 0;
    bool swallowLineFeed_ = false;
    std::string lastLabel_;
    bool barActive_ = false;
    bool barDrawn_ = false;
    double barStart_ = 0.0;
    double lastDraw_ = 0.0;
    double percent_ = 0.0;
    double barEndedAt_ = -1.0;
    std::string jsonLine_;
    bool jsonShown_ = false;

    std::mutex loopMutex_;
    std::condition_variable loopWake_;
    bool quitRequested_ = false;
    int quitResult_ = 0;
};

}  // namespace

void UseConsoleView(const ConsoleViewConfig &config)
{
#ifdef SIGPIPE
    // A reader that goes away (korvex-flash | grep -q ...) must not kill the
    // program in the middle of a job: the lost output is only lost output.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    InstallView(std::make_shared<ConsoleView>(config));
}

void ConsoleViewSetWorkBytes(long long bytes)
{
    gWorkBytes = bytes;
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
            size_t n = 1;
            while (length != 0 && n < length && k + n < text.size() &&
                   (static_cast<unsigned char>(text[k + n]) & 0xC0) == 0x80)
                ++n;
            if (length != 0 && n == length) {
                quoted.append(text, k, length);
                k += length - 1;
            } else {
                Fmt(escape, "\\u%04x", static_cast<unsigned>(c));
                quoted += escape;
            }
        }
    }
    return quoted + "\"";
}

namespace {

template <typename Action>
void withConsoleView(Action action)
{
    std::shared_ptr<View> view = CurrentView();
    if (auto *console = dynamic_cast<ConsoleView *>(view.get()))
        action(*console);
}

}  // namespace

void ConsoleViewShowActivity(const std::string &text)
{
    withConsoleView([&](ConsoleView &view) { view.showActivity(text); });
}

void ConsoleViewEndActivity()
{
    withConsoleView([](ConsoleView &view) { view.endActivity(); });
}

void ConsoleViewNote(const std::string &line)
{
    std::shared_ptr<View> view = CurrentView();
    if (auto *console = dynamic_cast<ConsoleView *>(view.get())) {
        console->note(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }
}

void ConsoleViewFlush()
{
    std::shared_ptr<View> view = CurrentView();
    if (auto *console = dynamic_cast<ConsoleView *>(view.get()))
        console->flush();
    fflush(stdout);
    fflush(stderr);
}

}  // namespace korvex
