// korvex_gui: the program's windows on Qt widgets.

#include "gui.h"
#include "qt_view.h"

int main(int argc, char *argv[])
{
    UseQtView();
    return guiMain(argc, argv);
}
