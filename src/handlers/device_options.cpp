// The options page: the reset through the modem lines, RTS as an RS-485
// adapter's direction, a CRC-32 stored in
// each image, and where a raw binary file goes. What the operator types is
// kept as typed; a text that cannot be used is named on the page and ignored,
// so the runs use only what korvex-flash would take from its options.

#include "handlers/window_extras.h"

#include "handlers/handlers.h"
#include "jobs/binary_reader.h"
#include "state/config.h"
#include "state/controls.h"

#include "userint.h"

#include <string>
#include <vector>

KORVEX_CTRL_CALLBACK(selectReset);
KORVEX_CTRL_CALLBACK(stringResetSequence);
KORVEX_CTRL_CALLBACK(stringOptionAddress);
KORVEX_CTRL_CALLBACK(toggleOptionSwitch);

namespace {

// The reset list's entries: their values and the presets they stand for.
enum ResetChoice {
    RESET_NONE = 0,
    RESET_DTR = 1,
    RESET_RTS = 2,
    RESET_DTR_RTS = 3,
    RESET_OWN = 4,
};
const char *const kResetPresets[] = {"", "dtr", "rts", "dtr-rts"};

ResetChoice choiceOf(const std::string &reset)
{
    if (reset.empty())
        return RESET_NONE;
    for (int k = RESET_DTR; k <= RESET_DTR_RTS; ++k)
        if (reset == kResetPresets[k])
            return ResetChoice(k);
    return RESET_OWN;
}

// A switch option: "1" on, "" or "0" off; any other text is named in
// *problems and counts as off.
bool switchOf(const std::string &text, const char *name, std::vector<std::string> *problems)
{
    if (text == "1")
        return true;
    if (!text.empty() && text != "0" && problems)
        problems->push_back(std::string(name) + ": '" + text +
                            "' is neither 1 nor 0; it is ignored.");
    return false;
}

// An address option: unset, or the address; a text that is no address is
// named in *problems.
bool addressOf(const std::string &text, const char *name, uint32_t *address,
               std::vector<std::string> *problems)
{
    if (text.empty())
        return false;
    std::string why;
    if (parseImageAddress(text, address, &why))
        return true;
    if (problems)
        problems->push_back(std::string(name) + ": " + why + "; it is ignored.");
    return false;
}

// The address fields, their options and their names.
struct AddressField {
    int control;
    std::string DeviceOptions::*text;
    const char *name;
};
const AddressField kAddressFields[] = {
    {OPTIONS_FLASH_CRC, &DeviceOptions::flashCrc32At, "Flash CRC-32 at"},
    {OPTIONS_EEPROM_CRC, &DeviceOptions::eepromCrc32At, "EEPROM CRC-32 at"},
    {OPTIONS_FLASH_BINARY, &DeviceOptions::flashBinaryAt, "Flash raw binary at"},
    {OPTIONS_EEPROM_BINARY, &DeviceOptions::eepromBinaryAt, "EEPROM raw binary at"},
};

// The switches and their options ("1" on, "" off).
struct SwitchField {
    int control;
    std::string DeviceOptions::*text;
};
const SwitchField kSwitchFields[] = {
    {OPTIONS_CRC_OVERWRITE, &DeviceOptions::crc32Overwrite},
    {OPTIONS_RS485_RTS, &DeviceOptions::rs485Rts},
};

DeviceOptions currentOptions(void)
{
    std::lock_guard<std::mutex> lock(configMutex);
    return deviceOptions;
}

// What the page says of the options that cannot be used.
void showProblems(const std::vector<std::string> &problems)
{
    std::string text;
    for (const std::string &problem : problems)
        text += (text.empty() ? "" : " ") + problem;
    SetCtrlVal(tabOptionsPanelHandle, OPTIONS_NOTE, text.c_str());
}

// An option changed: the page's note and the file summaries follow.
void optionsChanged(void)
{
    std::vector<std::string> problems;
    optionUse(currentOptions(), &problems);
    showProblems(problems);
    refreshFileSummaries();
}

}  // namespace

OptionUse optionUse(const DeviceOptions &options, std::vector<std::string> *problems)
{
    OptionUse use;
    std::string why;
    if (!options.reset.empty() && !parseLineReset(options.reset, &use.reset, &why)) {
        use.reset.clear();
        if (problems)
            problems->push_back("Reset: " + why + "; no reset is done.");
    }
    use.flash.binaryAtAddress =
        addressOf(options.flashBinaryAt, "Flash raw binary at", &use.flash.binaryAddress, problems);
    use.eeprom.binaryAtAddress = addressOf(options.eepromBinaryAt, "EEPROM raw binary at",
                                           &use.eeprom.binaryAddress, problems);
    // As its field says: the address is for a raw binary file only.
    use.flash.rawBinaryOnly = true;
    use.eeprom.rawBinaryOnly = true;
    use.flash.crc.wanted =
        addressOf(options.flashCrc32At, "Flash CRC-32 at", &use.flash.crc.address, problems);
    use.eeprom.crc.wanted =
        addressOf(options.eepromCrc32At, "EEPROM CRC-32 at", &use.eeprom.crc.address, problems);
    const bool overwrite = switchOf(options.crc32Overwrite, "CRC-32 overwrite", problems);
    use.flash.crc.overwrite = overwrite;
    use.eeprom.crc.overwrite = overwrite;
    use.rs485Rts = switchOf(options.rs485Rts, "RS-485 direction by RTS", problems);
    return use;
}

ImagePlan imagePlanOf(const DeviceOptions &options, int memory)
{
    const OptionUse use = optionUse(options);
    return memory == MEMORY_EEPROM ? use.eeprom : use.flash;
}

std::vector<std::string> showOptions(void)
{
    GetPanelHandleFromTabPage(panelHandle, MAIN_TAB, OPTIONS_PAGE, &tabOptionsPanelHandle);
    const DeviceOptions options = currentOptions();
    const ResetChoice choice = choiceOf(options.reset);
    SetCtrlVal(tabOptionsPanelHandle, OPTIONS_RESET, int(choice));
    SetCtrlVal(tabOptionsPanelHandle, OPTIONS_RESET_SEQUENCE,
               choice == RESET_OWN ? options.reset.c_str() : "");
    SetCtrlAttribute(tabOptionsPanelHandle, OPTIONS_RESET_SEQUENCE, ATTR_DIMMED,
                     choice == RESET_OWN ? 0 : 1);
    for (const AddressField &field : kAddressFields)
        SetCtrlVal(tabOptionsPanelHandle, field.control, (options.*field.text).c_str());
    for (const SwitchField &field : kSwitchFields)
        SetCtrlVal(tabOptionsPanelHandle, field.control, options.*field.text == "1");
    std::vector<std::string> problems;
    optionUse(options, &problems);
    showProblems(problems);
    return problems;
}

KORVEX_CTRL_CALLBACK(selectReset)
{
    if (event != EVENT_VAL_CHANGED)
        return 0;
    int choice = RESET_NONE;
    GetCtrlVal(tabOptionsPanelHandle, OPTIONS_RESET, &choice);
    char sequence[256] = "";
    GetCtrlVal(tabOptionsPanelHandle, OPTIONS_RESET_SEQUENCE, sequence, sizeof sequence);
    {
        std::lock_guard<std::mutex> lock(configMutex);
        deviceOptions.reset = choice > RESET_NONE && choice < RESET_OWN ? kResetPresets[choice]
                              : choice == RESET_OWN                     ? sequence
                                                                        : "";
    }
    SetCtrlAttribute(tabOptionsPanelHandle, OPTIONS_RESET_SEQUENCE, ATTR_DIMMED,
                     choice == RESET_OWN ? 0 : 1);
    optionsChanged();
    return 0;
}

KORVEX_CTRL_CALLBACK(stringResetSequence)
{
    if (event != EVENT_COMMIT)
        return 0;
    int choice = RESET_NONE;
    GetCtrlVal(tabOptionsPanelHandle, OPTIONS_RESET, &choice);
    if (choice != RESET_OWN)
        return 0;
    char sequence[256] = "";
    GetCtrlVal(tabOptionsPanelHandle, OPTIONS_RESET_SEQUENCE, sequence, sizeof sequence);
    {
        std::lock_guard<std::mutex> lock(configMutex);
        deviceOptions.reset = sequence;
    }
    optionsChanged();
    return 0;
}

KORVEX_CTRL_CALLBACK(stringOptionAddress)
{
    if (event != EVENT_COMMIT)
        return 0;
    for (const AddressField &field : kAddressFields) {
        if (field.control != control)
            continue;
        char text[64] = "";
        GetCtrlVal(tabOptionsPanelHandle, control, text, sizeof text);
        std::string value = text;
        // Spaces around an address are no part of it.
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        std::lock_guard<std::mutex> lock(configMutex);
        deviceOptions.*field.text = value;
    }
    optionsChanged();
    return 0;
}

KORVEX_CTRL_CALLBACK(toggleOptionSwitch)
{
    if (event != EVENT_COMMIT)
        return 0;
    for (const SwitchField &field : kSwitchFields) {
        if (field.control != control)
            continue;
        int on = 0;
        GetCtrlVal(tabOptionsPanelHandle, control, &on);
        std::lock_guard<std::mutex> lock(configMutex);
        deviceOptions.*field.text = on ? "1" : "";
    }
    optionsChanged();
    return 0;
}

void registerOptionCallbacks(void)
{
    RegisterCtrlCallback("selectReset", selectReset);
    RegisterCtrlCallback("stringResetSequence", stringResetSequence);
    RegisterCtrlCallback("stringOptionAddress", stringOptionAddress);
    RegisterCtrlCallback("toggleOptionSwitch", toggleOptionSwitch);
}
