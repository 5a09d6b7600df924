// Which controls of the settings page may be used when, and the baud-rate
// list. The rules hold no state: the state is each control's dimmed
// attribute.

#include "rules/availability.h"

#include "state/config.h"
#include "state/controls.h"
#include "state/run_state.h"

#include "userint.h"
#include "utility.h"

#include <atomic>

// The 0 at index 18 ends the loop in uiShowBaudrates and is no rate. The list carries positions in
// this table as its values, so moving an entry changes what a value means.
const int availableBaudrates[19] = {
    500000, 250000, 230400, 125000, 115200, 76800, 64000, 62500, 57600, 38400,
    32000,  28800,  19200,  16000,  14400,  9600,  4800,  2400,  0,
};

// Runs parallel to availableBaudrates without its closing 0: a 1 at index 2 keeps 230400 in the
// short list. Its size is also the limit that baudrateFromList checks an index against.
const unsigned char baudrateIsStandard[18] = {
    0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 1, 0, 1, 1, 1, 1,
};

namespace {

// Atomic because the window's thread and the worker both reach dim().
std::atomic<bool> settingsLocked{false};

// The rules' one way to the attribute. Under the lock a wish to undim is dropped, not remembered,
// which is why unlocking asks the rules again; a wish to dim still passes.
void dim(int control, int dimmed)
{
    if (settingsLocked && !dimmed)
        return;
    SetCtrlAttribute(tabMainPanelHandle, control, ATTR_DIMMED, dimmed);
}

// The settings the rules look at; the worker calls the rules too.
int lockedComPort(void)
{
    std::lock_guard<std::mutex> lock(configMutex);
    return config.selectedComPort;
}

// The argument is the address of a field of config; forming it reads nothing, so the content is
// first looked at here, under the lock.
bool lockedPathSet(const char *path)
{
    std::lock_guard<std::mutex> lock(configMutex);
    return path[0] != '\0';
}

int lockedSendPreString(void)
{
    std::lock_guard<std::mutex> lock(configMutex);
    return config.flagSendPreString;
}

}  // namespace

// ---- Availability rules ----------------------------------------------------------
// With a non-zero wish the first five rules only undim, and only when their
// condition holds; callers dim explicitly with 0.

int uiMayConnectBootloader(int wish)
{
    if (!wish)
        dim(TABPAGE_CONNECT, 1);
    else if (lockedComPort() > 0)
        dim(TABPAGE_CONNECT, 0);
    return 0;
}

int uiMayProgramFlash(int wish)
{
    if (!wish)
        dim(TABPAGE_PROGRAM_FLASH, 1);
    else if (lockedPathSet(config.pathToFlashHexfile) && lockedComPort() != 0 &&
             config.flagConnected != 0)
        dim(TABPAGE_PROGRAM_FLASH, 0);
    return 0;
}

int uiMayProgramEeprom(int wish)
{
    if (!wish)
        dim(TABPAGE_PROGRAM_EEPROM, 1);
    else if (lockedPathSet(config.pathToEepromHexfile) && lockedComPort() != 0 &&
             config.flagConnected != 0)
        dim(TABPAGE_PROGRAM_EEPROM, 0);
    return 0;
}

int uiMayStartApplication(int wish)
{
    if (!wish)
        dim(TABPAGE_START_APPLICATION, 1);
    else if (config.flagConnected != 0)
        dim(TABPAGE_START_APPLICATION, 0);
    return 0;
}

// Without a port a non-zero wish changes nothing, so usable controls would stay usable. uiPreset
// therefore passes 0 when no port is stored.
int uiMaySelectInitialBaudrate(int wish)
{
    if (!wish) {
        dim(TABPAGE_BAUDRATE, 1);
        dim(TABPAGE_NONSTANDARD_BAUDRATES, 1);
    } else if (lockedComPort() > 0) {
        dim(TABPAGE_BAUDRATE, 0);
        dim(TABPAGE_NONSTANDARD_BAUDRATES, 0);
    }
    return 0;
}

int uiMaySelectComport(int wish)
{
    dim(TABPAGE_COMPORT, wish ? 0 : 1);
    return 0;
}

int uiMayEnablePreString(int wish)
{
    dim(TABPAGE_SEND_PRESTRING, wish ? 0 : 1);
    return 0;
}

// Decides both ways: with the send switch off even a wish of 1 dims the four controls, so a caller
// can ask with 1 after either change of the switch.
int uiMayEnterPreString(int wish)
{
    const int dimmed = (wish && lockedSendPreString() != 0) ? 0 : 1;
    for (int control : {TABPAGE_PRESTRING, TABPAGE_PRESTRING_ASCII, TABPAGE_PRESTRING_HEX,
                        TABPAGE_PRESTRING_WAIT})
        dim(control, dimmed);
    return 0;
}

int uiMayProgramAndStart(int wish)
{
    bool pathSet;
    {
        // Both paths are tested under one lock. The block closes before lockedComPort() is called,
        // which locks the same non-recursive mutex and would deadlock inside it.
        std::lock_guard<std::mutex> lock(configMutex);
        pathSet = config.pathToFlashHexfile[0] != '\0' || config.pathToEepromHexfile[0] != '\0';
    }
    const bool usable = wish && lockedComPort() > 0 && pathSet && !windowJobPending();
    dim(TABPAGE_PROGRAM_AND_START, usable ? 0 : 1);
    return 0;
}

// Brings the baud list and the rules to the state of a page without a connection. The port list
// and the pre-string controls are left as they are.
int uiPreset(void)
{
    // The cast keeps the low 8 bits: 257 arrives as 1 and shows all rates, while 2 stays 2 and
    // shows the standard ones.
    uiShowBaudrates(static_cast<unsigned char>(config.flagNonStandardBaudrates));
    const int portChosen = config.selectedComPort >= 1 ? 1 : 0;
    uiMayConnectBootloader(portChosen);
    uiMaySelectInitialBaudrate(portChosen);
    uiMayProgramFlash(0);
    uiMayProgramEeprom(0);
    uiMayStartApplication(0);
    uiMayProgramAndStart(1);
    return 0;
}

// ---- The lock of a running station ---------------------------------------------------

// What the rules dim and undim, and the file watch's switch.
static const int kRuled[] = {
    TABPAGE_COMPORT,           TABPAGE_BAUDRATE,          TABPAGE_NONSTANDARD_BAUDRATES,
    TABPAGE_SEND_PRESTRING,    TABPAGE_PRESTRING,         TABPAGE_PRESTRING_ASCII,
    TABPAGE_PRESTRING_HEX,     TABPAGE_PRESTRING_WAIT,    TABPAGE_CONNECT,
    TABPAGE_PROGRAM_FLASH,     TABPAGE_PROGRAM_EEPROM,    TABPAGE_START_APPLICATION,
    TABPAGE_PROGRAM_AND_START, TABPAGE_PROGRAM_ON_CHANGE,
};
// What no rule dims: usable again when the lock goes.
static const int kAlwaysUsable[] = {
    TABPAGE_RS485,        TABPAGE_FLASH_HEXFILE, TABPAGE_EEPROM_HEXFILE,
    TABPAGE_SELECT_FLASH, TABPAGE_SELECT_EEPROM,
};
// These belong to the options panel, and dim() writes to the main page's panel, so uiLockSettings
// sets them directly.
static const int kOptionControls[] = {
    OPTIONS_RESET,         OPTIONS_RESET_SEQUENCE, OPTIONS_FLASH_CRC,     OPTIONS_EEPROM_CRC,
    OPTIONS_CRC_OVERWRITE, OPTIONS_FLASH_BINARY,   OPTIONS_EEPROM_BINARY, OPTIONS_RS485_RTS,
};

int uiLockSettings(int locked)
{
    if (locked) {
        // The flag goes up before the loops, so that a rule called while they run cannot undim a
        // control they have already dimmed.
        settingsLocked = true;
        for (int control : kRuled)
            dim(control, 1);
        for (int control : kAlwaysUsable)
            dim(control, 1);
        for (int control : kOptionControls)
            SetCtrlAttribute(tabOptionsPanelHandle, control, ATTR_DIMMED, 1);
        return 0;
    }
    // Unlocking what is not locked does nothing; otherwise the calls below would dim the program
    // buttons of an open connection. The flag has to be down before them, since dim() drops their
    // undims while it is up.
    if (!settingsLocked.exchange(false))
        return 0;
    for (int control : kAlwaysUsable)
        dim(control, 0);
    int reset = 0;
    GetCtrlVal(tabOptionsPanelHandle, OPTIONS_RESET, &reset);
    // The sequence field comes back only when the reset choice is OPTIONS_RESET_OWN; the other
    // options come back without a condition.
    for (int control : kOptionControls)
        SetCtrlAttribute(tabOptionsPanelHandle, control, ATTR_DIMMED,
                         control == OPTIONS_RESET_SEQUENCE && reset != OPTIONS_RESET_OWN ? 1 : 0);
    // As after a disconnect.
    uiMayConnectBootloader(1);
    uiMayProgramFlash(0);
    uiMayProgramEeprom(0);
    uiMayStartApplication(0);
    uiMaySelectComport(1);
    uiMaySelectInitialBaudrate(1);
    uiMayEnablePreString(1);
    uiMayEnterPreString(1);
    uiMayProgramAndStart(1);
    return 0;
}

bool uiSettingsLocked(void)
{
    return settingsLocked;
}

// ---- Baud rates -------------------------------------------------------------------

int uiShowBaudrates(unsigned char showAll)
{
    DeleteListItem(tabMainPanelHandle, TABPAGE_BAUDRATE, 0, -1);
    // Here shown counts list positions and i table positions. With 19200 stored and the standard
    // rates shown, entry 6 is selected and carries the value 12. A stored rate that is not shown
    // leaves entry 0 selected and config unchanged.
    int shown = 0;
    int selection = 0;
    for (int i = 0; availableBaudrates[i] != 0; ++i) {
        if (baudrateIsStandard[i] != 1 && showAll != 1)
            continue;
        char label[16];
        Fmt(label, "%d", availableBaudrates[i]);
        InsertListItem(tabMainPanelHandle, TABPAGE_BAUDRATE, shown, label, i);
        if (availableBaudrates[i] == config.selectedBaudrate)
            selection = shown;
        ++shown;
    }
    SetCtrlAttribute(tabMainPanelHandle, TABPAGE_BAUDRATE, ATTR_CTRL_INDEX, selection);
    return 0;
}

// The list's value is an index into availableBaudrates; anything else that a
// list could hold is ignored rather than read out of the table.
static bool baudrateFromList(int *rate)
{
    int index = -1;
    if (GetCtrlVal(tabMainPanelHandle, TABPAGE_BAUDRATE, &index) < 0)
        return false;
    // The flags are one byte each, so sizeof gives 18, and index 18, the closing 0 of the rate
    // table, is refused as well.
    if (index < 0 || index >= static_cast<int>(sizeof baudrateIsStandard))
        return false;
    *rate = availableBaudrates[index];
    return true;
}

// On -1 the caller's rate is left as it was.
int selectedBaudrateFromList(int *rate)
{
    return baudrateFromList(rate) ? 0 : -1;
}
