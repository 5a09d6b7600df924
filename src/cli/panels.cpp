/*
 * Builds descriptions of three windows as plain data: the main one with its settings tab, the log
 * and the help. Small helpers make a control and return changed copies of it, so that calls nest.
 * The settings page is assembled from these, then put in a tab control, which goes into the main
 * panel. Nothing is shared between calls: every call builds a fresh description and returns it by
 * value.
 */
#include "panels.h"

#include "options.h"
#include "state/controls.h"
#include "userint.h"

namespace {

using korvex::ControlDescription;
using korvex::PanelDescription;

ControlDescription control(int number, const char *kind, const char *label)
{
    ControlDescription c;
    c.number = number;
    c.kind = kind;
    c.label = label;
    return c;
}

// Sets hasValue along with the value, so a start value of 0, as for the LED and the progress
// slide, still counts as given.
ControlDescription withValue(ControlDescription c, double value)
{
    c.value = value;
    c.hasValue = true;
    return c;
}

// Takes its argument by value, so the caller's control stays as it was and only the returned copy
// is dimmed.
ControlDescription dimmed(ControlDescription c)
{
    c.dimmed = true;
    return c;
}

PanelDescription settingsPage(void)
{
    PanelDescription page;
    page.title = "Settings";
    ControlDescription led = withValue(control(TABPAGE_STATUS_LED, "led", "Status"), 0);
    led.onColor = VAL_GREEN;
    led.offColor = 0x707070;
    ControlDescription wait =
        withValue(control(TABPAGE_PRESTRING_WAIT, "numeric", "Wait after sending"), 500);
    // Same limit as the command line's wait: starts at 500, goes up to 60000.
    wait.maximum = WAIT_MAX_MS;
    // Both dimmed and invisible, yet still in the list, so its number can be found there.
    ControlDescription readEeprom = dimmed(control(TABPAGE_UNUSED, "button", "Read EEPROM"));
    readEeprom.visible = false;
    // Of the two radio buttons, Text starts at 1 and Hex at 0; keep just one of them on.
    page.controls = {
        control(TABPAGE_COMPORT, "list", "COM port"),
        control(TABPAGE_BAUDRATE, "list", "Baud rate"),
        control(TABPAGE_NONSTANDARD_BAUDRATES, "switch", "Non-standard rates"),
        control(TABPAGE_RS485, "switch", "Half-duplex RS-485"),
        control(TABPAGE_SEND_PRESTRING, "switch", "Send pre-string before connecting"),
        control(TABPAGE_PRESTRING, "string", "Pre-string"),
        withValue(control(TABPAGE_PRESTRING_ASCII, "radio", "Text"), 1),
        withValue(control(TABPAGE_PRESTRING_HEX, "radio", "Hex"), 0),
        wait,
        control(TABPAGE_FLASH_HEXFILE, "string", "Flash"),
        control(TABPAGE_EEPROM_HEXFILE, "string", "EEPROM"),
        control(TABPAGE_CONNECT, "button", "Connect to Bootloader"),
        led,
        dimmed(control(TABPAGE_PROGRAM_FLASH, "button", "Program Flash")),
        dimmed(control(TABPAGE_PROGRAM_EEPROM, "button", "Program EEPROM")),
        readEeprom,
        dimmed(control(TABPAGE_START_APPLICATION, "button", "Start Application")),
        withValue(control(TABPAGE_PROGRESS, "slide", "Progress"), 0),
    };
    return page;
}

}  // namespace

PanelDescription flashMainPanel(void)
{
    PanelDescription panel;
    panel.id = RESOURCE_MAIN;
    panel.title = "korvex GUI";
    ControlDescription tab = control(MAIN_TAB, "tab", "");
    // The page must be in the tab before the next push_back, which copies the tab into the panel;
    // pages added afterwards would not reach it.
    tab.pages.push_back(settingsPage());
    panel.controls.push_back(tab);
    return panel;
}

PanelDescription flashLogPanel(void)
{
    PanelDescription panel;
    panel.id = RESOURCE_LOG;
    panel.title = "Communication Log";
    panel.controls.push_back(control(LOG_TEXTBOX, "textbox", "Communication log"));
    return panel;
}

// Has an id and a title but no controls.
PanelDescription flashHelpPanel(void)
{
    PanelDescription panel;
    panel.id = RESOURCE_HELP;
    panel.title = "korvex GUI Help";
    return panel;
}
