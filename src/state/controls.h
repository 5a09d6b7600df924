// The three windows: their panel handles, the control numbers of the
// settings page and the log, and the worker that runs the jobs.
#pragma once

extern int panelHandle;
extern int panelLogHandle;
extern int panelHelpHandle;
extern int tabMainPanelHandle;
extern int tabOptionsPanelHandle;
extern int poolHandle;
extern int threadFunctionID;

// Control numbers of the settings page (tab control 6, page 0 of the main
// panel) and of the log panel.
enum {
    MAIN_TAB = 6,
    TABPAGE_COMPORT = 2,
    TABPAGE_BAUDRATE = 3,
    TABPAGE_SEND_PRESTRING = 4,
    TABPAGE_RS485 = 5,
    TABPAGE_NONSTANDARD_BAUDRATES = 6,
    TABPAGE_FLASH_HEXFILE = 8,
    TABPAGE_PRESTRING = 10,
    TABPAGE_EEPROM_HEXFILE = 11,
    TABPAGE_CONNECT = 13,
    TABPAGE_PROGRAM_FLASH = 14,
    TABPAGE_UNUSED = 15,
    TABPAGE_PROGRAM_EEPROM = 16,
    TABPAGE_START_APPLICATION = 17,
    TABPAGE_STATUS_LED = 18,
    TABPAGE_PROGRESS = 19,
    TABPAGE_PRESTRING_ASCII = 20,
    TABPAGE_PRESTRING_HEX = 21,
    TABPAGE_PRESTRING_WAIT = 22,
    LOG_TEXTBOX = 2,
};

// Controls beyond those the windows began with: what the window tells
// beside the status LED and the paths, and the log's Save button.
enum {
    TABPAGE_STATUS_DETAIL = 40,       // label under the LED: reason, clock, outcome
    TABPAGE_BOOTLOADER_VERSION = 41,  // label beside the LED while connected
    TABPAGE_FLASH_SUMMARY = 42,       // label under the flash path
    TABPAGE_EEPROM_SUMMARY = 43,      // label under the EEPROM path
    TABPAGE_PROGRAM_ON_CHANGE = 44,   // switch: program again when the file changes
    TABPAGE_FILE_WATCH_TIMER = 45,    // timer: looks at both HEX files
    TABPAGE_PROGRAM_AND_START = 46,   // button: connect, program both files, start
    TABPAGE_SELECT_FLASH = 30,        // button: Browse for the flash file
    TABPAGE_SELECT_EEPROM = 31,       // button: Browse for the EEPROM file
    TABPAGE_STATION = 47,             // button: show the production station
    LOG_SAVE = 5,                     // log panel: save the log to a file
};

// Control numbers of the options page (tab control 6, page 1 of the main
// panel): the reset, the CRC-32 addresses, the raw binary addresses.
enum {
    OPTIONS_PAGE = 1,
    OPTIONS_RESET = 2,           // list: none, dtr, rts, dtr-rts, own sequence
    OPTIONS_RESET_SEQUENCE = 3,  // string: the own sequence
    OPTIONS_FLASH_CRC = 4,       // string: address of the flash image's CRC-32
    OPTIONS_EEPROM_CRC = 5,      // string: address of the EEPROM image's CRC-32
    OPTIONS_CRC_OVERWRITE = 6,   // switch: the CRC-32 may overwrite the file's data
    OPTIONS_FLASH_BINARY = 7,    // string: where a raw binary flash file goes
    OPTIONS_EEPROM_BINARY = 8,   // string: where a raw binary EEPROM file goes
    OPTIONS_NOTE = 9,            // label: options that cannot be used
    OPTIONS_RS485_RTS = 10,      // switch: RTS on while sending (RS-485 driver enable)
};
// The value of OPTIONS_RESET's entry for an own sequence.
enum {
    OPTIONS_RESET_OWN = 4
};

enum {
    RESOURCE_HELP = 1,
    RESOURCE_LOG = 2,
    RESOURCE_MAIN = 3,
    RESOURCE_STATION = 4
};

#define RESOURCE_FILE_NAME "korvex_gui.uir"
