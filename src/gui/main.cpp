// korvex_gui: the program's windows on Qt widgets.

#include "gui/gui_main.h"

#include "qt_view.h"

#include <QGuiApplication>
#include <QString>

int main(int argc, char *argv[])
{
    // The desktop entry's name, so that a desktop shows its icon and name
    // for the program's windows.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.korvex.korvex_gui"));
    UseQtView();
    return guiMain(argc, argv);
}
