// The serial-port list of the settings page.

#include "gui.h"

int getAvailableComPorts(void)
{
    return 0;
}
