// The program's state: the settings, the shared values and the panel handles.

#include "state/config.h"
#include "state/controls.h"

#include "utility.h"

Config config;
DeviceOptions deviceOptions;
std::mutex configMutex;

int panelHandle;
int panelLogHandle;
int panelHelpHandle;
int tabMainPanelHandle;
int tabOptionsPanelHandle;
int poolHandle;
int threadFunctionID;
std::atomic<int> flashOrEeprom{0};
std::atomic<int> flagConnectBootloaderButtonPressed{CONNECT_BUTTON_IDLE};

// Each path and the pre-string become empty through a NUL in the first byte alone; the bytes
// behind it keep their old content. Assigning a fresh DeviceOptions empties its strings, so
// anySet() is false afterwards.
void setConfigDefaults(void)
{
    config.flagConnected = 0;
    config.selectedComPort = 0;
    config.flagRS485 = 0;
    config.selectedBaudrate = 19200;
    config.flagNonStandardBaudrates = 0;
    config.pathToFlashHexfile[0] = '\0';
    config.pathToEepromHexfile[0] = '\0';
    config.preString[0] = '\0';
    config.flagPreStringIsAscii = 1;
    config.flagPreStringIsHex = 0;
    config.flagSendPreString = 0;
    config.milliseconds = 500;
    std::lock_guard<std::mutex> lock(configMutex);
    deviceOptions = DeviceOptions{};
}

// The one lock spans the whole copy, so a port, a path and an option from different moments cannot
// mix. The job then works on its own arrays and strings without holding configMutex. The mutex is
// not recursive: a caller must not hold it already.
void copyJobSettings(JobSettings *settings)
{
    std::lock_guard<std::mutex> lock(configMutex);
    settings->selectedComPort = config.selectedComPort;
    settings->selectedBaudrate = config.selectedBaudrate;
    settings->flagRS485 = config.flagRS485;
    settings->flagSendPreString = config.flagSendPreString;
    settings->milliseconds = config.milliseconds;
    CopyText(settings->preString, config.preString);
    CopyText(settings->pathToFlashHexfile, config.pathToFlashHexfile);
    CopyText(settings->pathToEepromHexfile, config.pathToEepromHexfile);
    settings->options = deviceOptions;
}

// Needs no lock, since it reads the job's copy and not config.
LinkSettings linkSettingsOf(const JobSettings &settings)
{
    LinkSettings link;
    link.port = settings.selectedComPort;
    link.baud = settings.selectedBaudrate;
    link.rs485 = settings.flagRS485 != 0;
    // Only 1 switches the pre-string on, whereas any nonzero flagRS485 counts as on: a 2 would
    // give rs485 true and sendPreString false.
    link.sendPreString = settings.flagSendPreString == 1;
    link.preString = settings.preString;
    link.preStringWaitMs = settings.milliseconds;
    return link;
}
