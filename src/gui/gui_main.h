// The window program's life, behind whichever view the entry point chose.
#pragma once

// Start-up, event loop, settings write; the program's exit status.
int guiMain(int argc, char *argv[]);
