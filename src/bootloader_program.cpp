// The programming run.

#include "bootloader.h"

int bootloaderProgram(void *)
{
    return -1;
}
