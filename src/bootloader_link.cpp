// The connection to the bootloader and the application start.

#include "bootloader.h"

int bootloaderConnect(void *)
{
    return -1;
}

int bootloaderStartApp(void *)
{
    return -1;
}
