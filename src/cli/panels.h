// The windows of korvex-flash, built in: the controls that the jobs and the
// availability rules report through, with the numbers, labels and start
// values of the window program's resource file. No handlers: nobody clicks.
#pragma once

#include "panel_model.h"

korvex::PanelDescription flashMainPanel(void);
korvex::PanelDescription flashLogPanel(void);
korvex::PanelDescription flashHelpPanel(void);
