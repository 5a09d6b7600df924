// The handlers of the three windows and of their controls, and what the
// entry point asks of them: the bound names, the settings page's first
// state and the quit.
#pragma once

// Binds every handler name of the resource file (before LoadPanel).
void registerGuiCallbacks(void);

// Fills and presets the settings page from config, once the panels are
// loaded: port list, baud list and first availability, the settings, the
// progress bar, the pre-string.
void prepareSettingsPage(void);

// What the Exit button does: close an open (or opening) port, ask a running
// station to stop, end the event loop. Any thread (a quit signal calls it on
// one of its own).
void exitProgram(void);
// Whether a quit has been asked since the start.
bool quitWasAsked(void);

// Window and control handlers.
int panelCB(int panel, int event, void *callbackData, int eventData1, int eventData2);
int panelLogCB(int panel, int event, void *callbackData, int eventData1, int eventData2);
int panelHelpCB(int panel, int event, void *callbackData, int eventData1, int eventData2);
// A control handler's signature; most handlers use few of the arguments.
#define KORVEX_CTRL_CALLBACK(name)                                                                 \
    int name([[maybe_unused]] int panel, [[maybe_unused]] int control, int event,                  \
             [[maybe_unused]] void *callbackData, [[maybe_unused]] int eventData1,                 \
             [[maybe_unused]] int eventData2)
KORVEX_CTRL_CALLBACK(buttonExit);
KORVEX_CTRL_CALLBACK(buttonShowCommunicationLog);
KORVEX_CTRL_CALLBACK(buttonCloseCommunicationLog);
KORVEX_CTRL_CALLBACK(buttonClearCommunicationLog);
KORVEX_CTRL_CALLBACK(buttonHelp);
KORVEX_CTRL_CALLBACK(textCommunicationLog);
KORVEX_CTRL_CALLBACK(ledConnectBootloader);
KORVEX_CTRL_CALLBACK(buttonReadEeprom);
KORVEX_CTRL_CALLBACK(tabs);
KORVEX_CTRL_CALLBACK(stringFlashHexfile);
KORVEX_CTRL_CALLBACK(stringEepromHexfile);
KORVEX_CTRL_CALLBACK(buttonSelectFlashHexfile);
KORVEX_CTRL_CALLBACK(buttonSelectEepromHexfile);
KORVEX_CTRL_CALLBACK(useHalfDuplexRS485);
KORVEX_CTRL_CALLBACK(selectComPort);
KORVEX_CTRL_CALLBACK(selectInitialBaudrate);
KORVEX_CTRL_CALLBACK(toggleNonStandardBaudrates);
KORVEX_CTRL_CALLBACK(timer2secs);
KORVEX_CTRL_CALLBACK(buttonConnectBootloader);
KORVEX_CTRL_CALLBACK(buttonProgramFlash);
KORVEX_CTRL_CALLBACK(buttonProgramEeprom);
KORVEX_CTRL_CALLBACK(buttonStartApplication);
KORVEX_CTRL_CALLBACK(buttonProgramAndStart);
KORVEX_CTRL_CALLBACK(stringPreString);
KORVEX_CTRL_CALLBACK(buttonPreStringAscii);
KORVEX_CTRL_CALLBACK(buttonPreStringHex);
KORVEX_CTRL_CALLBACK(toggleSendPreString);
KORVEX_CTRL_CALLBACK(preStringWaitMilliseconds);
