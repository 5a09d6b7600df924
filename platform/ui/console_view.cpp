// The console view: what changes in the log, on the LED and on the progress
// bar, told to a console output.

#include "console_view.h"

#include "panel_model.h"
#include "userint.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace korvex {
namespace {

// Translates change notices from the panel model into calls on a ConsoleOutput. controlChanged
// picks out the three configured controls by handle and flag, and its helpers read the present
// text, label or value back from the model. run and quit meet over loopMutex_, apart from the lock
// that guards the place in the log. The free functions at the end reach the output through the
// view that is installed at the moment.
constexpr size_t kLabelBytes = 256;

ConsoleOutputConfig outputConfig(const ConsoleViewConfig &view, const std::string &label)
{
    ConsoleOutputConfig config;
    config.out = view.out;
    config.err = view.err;
    config.progress = view.progress;
    // Without a progress control only the bar is turned off; activity lines may still be drawn.
    config.progressBar = view.progressControl != 0;
    config.sanitizeTerminalLog = view.sanitizeTerminalLog;
    config.json = view.json;
    config.plainLog = view.plainLog;
    config.quiet = view.quiet;
    config.label = label;
    return config;
}

std::string ledLabel(const ConsoleViewConfig &config)
{
    char label[kLabelBytes] = "";
    GetCtrlAttribute(config.statusPanel, config.ledControl, ATTR_LABEL_TEXT, label, sizeof label);
    return label;
}

class ConsoleView final : public View {
public:
    // What stands on the LED now is not news.
    explicit ConsoleView(const ConsoleViewConfig &config)
        : config_(config), output_(outputConfig(config, ledLabel(config)))
    {
        // Nor what stands in the log.
        GetTextBoxTail(config_.logPanel, config_.logControl, &epoch_, 0, &offset_);
    }

    ConsoleOutput &output() { return output_; }

    int init(char *[]) override { return 1; }

    int run() override
    {
        std::unique_lock<std::mutex> lock(loopMutex_);
        // The flag is tested as well as the wake-up, so a quit that comes before run is not lost
        // and a spurious wake-up does not end the wait.
        loopWake_.wait(lock, [this] { return quitRequested_; });
        // Cleared so that a later run waits for a quit of its own.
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
        // A std::string must not be built from a null pointer, so a null message becomes an empty
        // one; the title is not printed.
        output_.message(message ? message : "");
    }

    int fileSelectPopup(const char *, const char *, const char *, const char *, bool,
                        std::string *) override
    {
        // No dialog is shown here, so the caller gets the same answer as when nothing was
        // selected.
        return VAL_NO_FILE_SELECTED;
    }

    void panelChanged(int, unsigned) override {}

    void controlChanged(int panel, int control, unsigned what) override
    {
        // The tests are independent of each other, and changes of other controls or with other
        // flags pass without effect.
        if (panel == config_.logPanel && control == config_.logControl && (what & CHANGED_TEXT))
            logChanged();
        if (panel == config_.statusPanel && control == config_.ledControl &&
            (what & CHANGED_ATTRIBUTES))
            output_.status(ledLabel(config_));
        if (config_.progressControl != 0 && panel == config_.statusPanel &&
            control == config_.progressControl && (what & CHANGED_VALUE))
            progressChanged();
    }

private:
    void logChanged()
    {
        // Held until the text is printed: two threads that append at once would otherwise fetch
        // the same tail twice or print their tails in the wrong order.
        std::lock_guard<std::mutex> lock(logMutex_);
        const uint64_t epochBefore = epoch_;
        size_t end = 0;
        const std::string tail =
            GetTextBoxTail(config_.logPanel, config_.logControl, &epoch_, offset_, &end);
        // Must come before log, so that a carriage return from the old text does not swallow the
        // new text's first line feed.
        if (epoch_ != epochBefore)
            output_.logRestarted();  // cleared or rewritten: a new start
        offset_ = end;
        output_.log(tail);
    }

    void progressChanged()
    {
        double percent = 0.0;
        if (GetCtrlVal(config_.statusPanel, config_.progressControl, &percent) < 0)
            return;
        ControlState c;
        // A total of 0 makes the output ignore the counts and the unit and show the percentage
        // alone.
        if (!GetControlState(config_.statusPanel, config_.progressControl, &c))
            c.progressTotal = 0;
        output_.progress(percent, c.progressDone, c.progressTotal, c.progressUnit);
    }

    ConsoleViewConfig config_;
    ConsoleOutput output_;

    std::mutex logMutex_;  // the log's place, read and moved on as one step
    uint64_t epoch_ = 0;
    size_t offset_ = 0;

    std::mutex loopMutex_;
    std::condition_variable loopWake_;
    bool quitRequested_ = false;
    int quitResult_ = 0;
};

// Runs action on the installed console view's output; false means that there is no view or one of
// another type, and action was not called.
template <typename Action>
bool withConsoleView(Action action)
{
    // The shared pointer keeps the view alive until action returns, even if another thread
    // installs a different one meanwhile.
    std::shared_ptr<View> view = CurrentView();
    auto *console = dynamic_cast<ConsoleView *>(view.get());
    if (console != nullptr)
        action(console->output());
    return console != nullptr;
}

}  // namespace

void UseConsoleView(const ConsoleViewConfig &config)
{
    InstallView(std::make_shared<ConsoleView>(config));
}

void ConsoleViewShowActivity(const std::string &text)
{
    withConsoleView([&](ConsoleOutput &output) { output.showActivity(text); });
}

void ConsoleViewEndActivity()
{
    withConsoleView([](ConsoleOutput &output) { output.endActivity(); });
}

void ConsoleViewNote(const std::string &line)
{
    if (!withConsoleView([&](ConsoleOutput &output) { output.note(line); })) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }
}

void ConsoleViewFlush()
{
    withConsoleView([](ConsoleOutput &output) { output.flush(); });
    // The standard streams are flushed as well, since the view may print to others or may not be
    // installed.
    fflush(stdout);
    fflush(stderr);
}

}  // namespace korvex
