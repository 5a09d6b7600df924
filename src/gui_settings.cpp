// The settings file: read at start-up, written back at the end.

#include "gui.h"

int readSettingsFile(const char *)
{
    return -1;
}

void writeSettingsFile(const char *)
{
}

void discardSettingsFile(void)
{
}
