// Talking to the korvex bootloader: connection, application start, the
// Intel HEX loader and the programming run. The jobs run on the worker.
#pragma once

#include <cstdio>

int bootloaderConnect(void *functionData);
int bootloaderStartApp(void *functionData);
int bootloaderProgram(void *functionData);
