/*
 * Carries what a job reports to the window's controls: the log, LED and bar through the display
 * operations, the lines beside the LED through statusDetail and its companions, and the usable
 * controls through the uiMay... rules. Connection events change the connect button's label and
 * swap the link settings with the programming buttons, while hold_ keeps the link's buttons dimmed
 * across a job of several steps. A programming run lies between runStarted and runEnded: meanwhile
 * runMark_ is set and notices collect in runNotices_. The end first records whether the memory is
 * incomplete, then shows the outcome with those notices.
 */
#include "display/gui_reporter.h"

#include "display/display.h"
#include "display/status_detail.h"
#include "rules/availability.h"
#include "state/session.h"

#include "userint.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int colourValue(LedColour colour)
{
    // Red leaves the switch for the final return, so a value outside the enumeration also shows
    // red.
    switch (colour) {
    case LedColour::Green:
        return VAL_GREEN;
    case LedColour::Yellow:
        return VAL_YELLOW;
    case LedColour::Red:
        break;
    }
    return VAL_RED;
}

// The settings of the link usable again, the memories and the start not.
void undimAfterFailure(void)
{
    uiMayProgramFlash(0);
    uiMayProgramEeprom(0);
    uiMayStartApplication(0);
    uiMaySelectComport(1);
    uiMaySelectInitialBaudrate(1);
    uiMayEnablePreString(1);
    uiMayEnterPreString(1);
}

void mayUseLinkButtons(int wish)
{
    uiMayConnectBootloader(wish);
    uiMayProgramFlash(wish);
    uiMayProgramEeprom(wish);
    uiMayStartApplication(wish);
}

}  // namespace

void GuiReporter::holdLinkButtons()
{
    hold_ = true;
    mayUseLinkButtons(0);
}

// Without a connection just the connect button is released; the programming and start buttons need
// a link and stay as they are.
void GuiReporter::releaseLinkButtons(bool connected)
{
    hold_ = false;
    if (connected)
        mayUseLinkButtons(1);
    else
        uiMayConnectBootloader(1);
}

void GuiReporter::logText(const std::string &text)
{
    logAppendText(text.c_str());
}

void GuiReporter::logLine(const std::string &text)
{
    logAppendLine(text.c_str());
}

// The detail line is cleared on an exact match of the label's text, so a change of the wording
// "Reading..." has to be made here too.
void GuiReporter::status(LedColour colour, const char *label)
{
    statusSet(colourValue(colour), label);
    // Reading a file begins a run's account afresh.
    if (std::strcmp(label, "Reading...") == 0)
        statusDetail("");
}

void GuiReporter::statusLabel(const char *label)
{
    ::statusLabel(label);
}

void GuiReporter::statusLed(bool on)
{
    ::statusLed(on ? 1 : 0);
}

void GuiReporter::progress(int percent, long long records, long long totalRecords)
{
    progressSetCounts(records, totalRecords, "records");
    progressSet(percent);
}

void GuiReporter::progressReset()
{
    ::progressReset();
}

void GuiReporter::attemptStarted()
{
    uiMaySelectComport(0);
    uiMaySelectInitialBaudrate(0);
    uiMayEnablePreString(0);
    uiMayEnterPreString(0);
    // Outside a held job the connect button stays usable during the attempt, since it now serves
    // to stop it.
    if (hold_)
        uiMayConnectBootloader(0);
    connectButtonLabel("Stop Connecting");
    showAttemptStarted();
}

void GuiReporter::attemptClock(double elapsedS, double limitS)
{
    showAttemptClock(elapsedS, limitS);
}

void GuiReporter::connected(const std::string &version)
{
    connectButtonLabel("Disconnect Bootloader");
    showBootloaderConnected(version.c_str());
    if (!hold_) {
        uiMayProgramFlash(1);
        uiMayProgramEeprom(1);
        uiMayStartApplication(1);
    }
    uiMaySelectComport(0);
    uiMaySelectInitialBaudrate(0);
    uiMayEnablePreString(0);
    uiMayEnterPreString(0);
}

void GuiReporter::attemptFailed(const Outcome &why)
{
    undimAfterFailure();
    connectButtonLabel("Connect to Bootloader");
    showAttemptFailed(failureText(why).c_str());
}

void GuiReporter::disconnected()
{
    uiMayConnectBootloader(1);
    undimAfterFailure();
    connectButtonLabel("Connect to Bootloader");
    showBootloaderDisconnected();
}

// showBootloaderDisconnected empties the detail line, so the reason is written after it.
void GuiReporter::portGone(const Outcome &why)
{
    ::progressReset();
    uiMayConnectBootloader(1);
    undimAfterFailure();
    connectButtonLabel("Connect to Bootloader");
    showBootloaderDisconnected();
    statusDetail(failureText(why).c_str());
}

void GuiReporter::startFailed(const Outcome &why)
{
    statusDetail(failureText(why).c_str());
}

void GuiReporter::runStarted()
{
    runMark_ = std::make_unique<ProgrammingRunMark>();
    mayUseLinkButtons(0);
}

// A failure at Step::File leaves the memory's mark as it was, so an earlier incomplete run is
// still told. The mark is set before statusDetail, which reads it to build the line.
void GuiReporter::runEnded(const Outcome &result)
{
    // A run that failed before it reached the device changed nothing there.
    if (result.done())
        setMemoryIncomplete(memory_, false);
    else if (result.step != Step::File)
        setMemoryIncomplete(memory_, true);
    std::string detail = failureText(result);
    // The log keeps its words; the window names what an EEPROM run sent.
    const std::string firmware = "bytes of firmware";
    // For example, "512 bytes of firmware" becomes "512 bytes of EEPROM data"; a text without the
    // phrase stays as it is.
    if (result.done() && memory_ == MEMORY_EEPROM)
        if (const size_t at = detail.find(firmware); at != std::string::npos)
            detail.replace(at, firmware.size(), "bytes of EEPROM data");
    statusDetail((detail + runNotices_).c_str());
    runNotices_.clear();
    if (!hold_)
        mayUseLinkButtons(1);
    runMark_.reset();
}

void GuiReporter::notice(const std::string &text)
{
    // A run's notices (segments of a file left out, a CRC-32 stored) stay in
    // the log and follow the run's outcome; others stand beside the LED alone.
    if (runMark_) {
        logAppendLine(text.c_str());
        // The first notice starts a new line and later ones follow after a space: "A" and then "B"
        // give a line break and "A. B."
        runNotices_ += (runNotices_.empty() ? "\n" : " ") + text + ".";
        return;
    }
    statusDetail(text.c_str());
}

void GuiReporter::uploadLineTimedOut()
{
    std::fprintf(stdout, "uploadHexLine -> timeout\n");
    // Flushed at once, because standard output may be buffered when it is not a terminal.
    std::fflush(stdout);
}

void GuiReporter::message(const std::string &title, const std::string &text)
{
    MessagePopup(title.c_str(), text.c_str());
}
