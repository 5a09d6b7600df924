// korvex_gui: the program's windows on the native Win32 controls.

#include "gui/gui_main.h"

#include "win32_view_win32.h"

int main(int argc, char *argv[])
{
    UseWin32View();
    return guiMain(argc, argv);
}
