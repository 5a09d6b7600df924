// Which controls of the settings page may be used when, and the baud-rate
// list. The rules read the settings and the connection flag and set the
// controls' dimmed attribute; either thread calls them.
#pragma once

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
// Program && Start: usable with a port, a file to program and no job of
// the window pending; decides both ways on a non-zero wish.
int uiMayProgramAndStart(int wish);
int uiPreset(void);

// While the production station runs, the settings of both pages of the main
// window are locked: every control that changes a setting or starts a job
// is dimmed, and no rule undims one. Unlocking gives the state after a
// disconnect (the station starts only with no connection open).
int uiLockSettings(int locked);
bool uiSettingsLocked(void);

// Fills the baud-rate list (all rates, or the standard ones) and selects
// the stored rate.
int uiShowBaudrates(unsigned char showAll);

// The rate that the baud-rate list's selection names; < 0 when none.
int selectedBaudrateFromList(int *rate);
