// Which controls may be used when, and the baud-rate list.
#pragma once

#include "gui.h"

extern const int availableBaudrates[19];
extern const unsigned char baudrateIsStandard[18];

int uiMayConnectBootloader(int wish);
int uiMayProgramFlash(int wish);
int uiMayProgramEeprom(int wish);
int uiMayStartApplication(int wish);
int uiMaySelectInitialBaudrate(int wish);
int uiMaySelectComport(int wish);
int uiMayEnablePreString(int wish);
int uiMayEnterPreString(int wish);
int uiMaySelectFlash(int wish);
int uiMaySelectEeprom(int wish);
int uiPreset(void);

int uiShowBaudrates(unsigned char showAll);
KORVEX_CTRL_CALLBACK(selectInitialBaudrate);
KORVEX_CTRL_CALLBACK(toggleNonStandardBaudrates);

// The rate that the baud-rate list's selection names; < 0 when none.
int selectedBaudrateFromList(int *rate);
