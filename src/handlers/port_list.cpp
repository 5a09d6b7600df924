// The serial-port list of the settings page: one entry per value of the
// serial-port key, labelled with the port's name and carrying its number.

#include "handlers/port_list.h"

#include "display/status_detail.h"

#include "state/config.h"
#include "state/controls.h"

#include "ports.h"
#include "toolbox.h"
#include "userint.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

enum {
    VALUE_NAME_SIZE = 1024,       // characters, with the NUL
    VALUE_DATA_SIZE = 512,        // bytes
    PORT_NAME_PREFIX_LENGTH = 3,  // "COM", skipped unexamined
};

// Device path and, where the port source knows it, the adapter's product,
// VID:PID and serial number (or a symlink's target) of port `number`;
// `fallbackDevice` (the value's name) when the source does not list it.
std::string portTooltip(const std::vector<SerialPortInfo> &described, bool numbered, int number,
                        const char *fallbackDevice)
{
    if (numbered) {
        for (const SerialPortInfo &port : described) {
            if (port.number != number)
                continue;
            std::string tooltip = port.device;
            if (!port.description.empty())
                tooltip += "\n" + port.description;
            return tooltip;
        }
    }
    return fallbackDevice;
}

}  // namespace

int getAvailableComPorts(void)
{
    int insertPosition = 0;
    int selection = 0;

    int valueCount = 0;
    RegQueryInfoOnKey(REGKEY_HKLM, REG_SERIALCOMM_KEY, nullptr, &valueCount, nullptr, nullptr,
                      nullptr);
    // One listing per rebuild for the tooltips, not one per entry.
    const std::vector<SerialPortInfo> described =
        valueCount > 0 ? ListSerialPorts() : std::vector<SerialPortInfo>();

    for (int index = 0; index < valueCount; ++index) {
        char valueName[VALUE_NAME_SIZE];
        unsigned char valueData[VALUE_DATA_SIZE];
        int valueNameSize = VALUE_NAME_SIZE;
        int valueDataSize = VALUE_DATA_SIZE;
        // The type is written only on success: a failed enumeration must not
        // inherit the previous value's type.
        int valueType = kRegTypeUnknown;
        valueName[0] = '\0';
        if (RegEnumerateValue(REGKEY_HKLM, REG_SERIALCOMM_KEY, index, valueName, &valueNameSize,
                              valueData, &valueDataSize, &valueType) != 0 ||
            valueType != kRegTypeString)
            continue;
        valueName[VALUE_NAME_SIZE - 1] = '\0';

        int size = 0;
        if (RegReadString(REGKEY_HKLM, REG_SERIALCOMM_KEY, valueName, nullptr, 0, &size) != 0 ||
            size < 0)
            continue;  // gone since the enumeration
        std::vector<char> text;
        try {
            text.resize(static_cast<size_t>(size) + 1);
        } catch (const std::bad_alloc &) {
            continue;  // no memory for this port's text: no entry, the others still listed
        }
        int readSize = 0;
        if (RegReadString(REGKEY_HKLM, REG_SERIALCOMM_KEY, valueName, text.data(), size,
                          &readSize) != 0)
            continue;  // vanished or changed between the two reads: nothing read, no entry
        if (readSize < 0 || readSize > size)
            readSize = size;
        text[static_cast<size_t>(readSize)] = '\0';

        // The number from the fourth character on. A shorter text, or one
        // that is no number there, still gets its entry, with 0; such an
        // entry is never taken for the stored port.
        int number = 0;
        const bool numbered = std::strlen(text.data()) > PORT_NAME_PREFIX_LENGTH &&
                              StrToInt(text.data() + PORT_NAME_PREFIX_LENGTH, &number) == 1;

        InsertListItem(tabMainPanelHandle, TABPAGE_COMPORT, insertPosition, text.data(), number);
        SetListItemTooltip(tabMainPanelHandle, TABPAGE_COMPORT, insertPosition,
                           portTooltip(described, numbered, number, valueName).c_str());
        if (numbered && number == config.selectedComPort)
            selection = insertPosition;  // a later entry of the same number wins
        ++insertPosition;
    }

    SetCtrlIndex(tabMainPanelHandle, TABPAGE_COMPORT, selection);
    return 0;
}

namespace {

const char CHOOSE_PORT[] = "Choose the port in the list to connect.";
const char NO_PORT_FOUND[] =
    "No serial port found. A port appears in the list when its adapter is plugged in (and, on "
    "Linux, when you may use it: the group dialout).";
const char CONNECT_DIMMED_CHOOSE[] = "Dimmed until a port is chosen in the list.";
const char CONNECT_DIMMED_NONE[] =
    "Dimmed: no serial port found. Plug in the adapter; the list is looked at every two seconds.";

bool startsWith(const std::string &text, const char *prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

void explainPortChoice(void)
{
    // The button's own tooltip, kept the first time.
    static std::string connectTooltip;
    static bool connectTooltipKept = false;
    if (!connectTooltipKept) {
        char tip[1024] = "";
        GetCtrlAttribute(tabMainPanelHandle, TABPAGE_CONNECT, ATTR_TOOLTIP_TEXT, tip, sizeof tip);
        connectTooltip = tip;
        connectTooltipKept = true;
    }
    int entries = 0;
    GetNumListItems(tabMainPanelHandle, TABPAGE_COMPORT, &entries);
    const bool chosen = config.selectedComPort >= 1;
    const char *advice = entries == 0 ? NO_PORT_FOUND : chosen ? "" : CHOOSE_PORT;
    SetCtrlAttribute(tabMainPanelHandle, TABPAGE_CONNECT, ATTR_TOOLTIP_TEXT,
                     chosen         ? connectTooltip.c_str()
                     : entries == 0 ? CONNECT_DIMMED_NONE
                                    : CONNECT_DIMMED_CHOOSE);
    char detail[2048] = "";
    GetCtrlVal(tabMainPanelHandle, TABPAGE_STATUS_DETAIL, detail, sizeof detail);
    const std::string shown = detail;
    const bool ours = startsWith(shown, CHOOSE_PORT) || startsWith(shown, NO_PORT_FOUND);
    // A failure's reason stays; only an empty line or advice of ours changes.
    if ((shown.empty() || ours) && !startsWith(shown, advice))
        statusDetail(advice);
    else if (ours && advice[0] == '\0')
        statusDetail("");
}
