// korvex-drive: operates the windows of another program as a user's clicks
// would, for the window program's tests under Wine. It finds a top-level
// window by its title, a control by its number (GWLP_ID) in that window or
// in one of its tab pages, and sends the control the messages that a click,
// a choice or typing sends. Texts are UTF-8 on the command line, on
// standard input and on standard output; the wide calls are used inside.
//
//   korvex-drive.exe COMMAND [ARGUMENTS...]   one command
//   korvex-drive.exe                          commands from standard input, one a line
//
// Words are separated by blanks; "double quotes" keep blanks in a word, \"
// and \\ stand for themselves inside them; a line starting with # is a
// comment. A script stops at the first command that fails. Exit status: 0
// when every command did what it says, 1 when one failed (its reason on
// standard error, with the window tree), 64 on a wrong command.
//
// PANEL is a top-level window's title, or "TITLE|PAGE" for the tab page PAGE
// of it. ID is a control's number, or ID:label for the caption beside it
// (a helper label of its own, as the LED's). Every wait ends after MS
// milliseconds (default 10000).
//
//   wait-window TITLE [MS]         until a window of that title is shown
//   wait-gone TITLE [MS]           until no window of that title is left
//   wait-focus TITLE [MS]          until what is typed goes to that window (it
//                                  is in front, the keyboard focus in it)
//   click PANEL ID                 press a button, check box or radio button
//   select PANEL ID LABEL          choose the list entry of that label
//   set PANEL ID TEXT              type TEXT into a field and leave it (commits it)
//   text PANEL ID                  print the control's text (line ends as \n)
//   items PANEL ID                 print a list's entries, one a line
//   colour PANEL ID                print the colour at its middle on screen (#RRGGBB)
//   checked PANEL ID               print 1 or 0
//   enabled PANEL ID               print 1 or 0
//   wait PANEL ID REGEX [MS]       until the control's whole text matches REGEX
//   answer TITLE BUTTON [MS]       print a message box's text, then press
//                                  BUTTON (yes, no, ok, cancel)
//   file TITLE PATH [MS]           type PATH into a file dialog and press OK
//   close TITLE                    close a window as its close box does
//   closebox TITLE                 print where the window's close box is on
//                                  the screen (X Y), for a click through the
//                                  X server
//   show TITLE X Y                 move a window's top left corner there
//   shot TITLE FILE                save the window as it is on screen as PNG
//   tree [TITLE]                   print the window tree (of every window)
//   sleep MS
//
// This file is the command language; what the commands do to the windows is
// in the *_win32.cpp files beside it.

#include "driver_win32.h"

#include <cstdlib>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

namespace drive {

int number(const std::string &text, const char *what)
{
    char *end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || value < 0 || value > 0xFFFF)
        throw UsageError{std::string(what) + " \"" + text + "\" is not a number"};
    return int(value);
}

}  // namespace drive

namespace {

using namespace drive;

constexpr int kFailed = 1;
constexpr int kUsage = 64;

DWORD waitMs(const std::vector<std::string> &words, size_t at)
{
    return words.size() > at ? DWORD(number(words[at], "the time limit")) : kDefaultWaitMs;
}

void need(const std::vector<std::string> &words, size_t least, size_t most, const char *usage)
{
    if (words.size() < least || words.size() > most)
        throw UsageError{std::string("usage: ") + usage};
}

void run(const std::vector<std::string> &w)
{
    const std::string &command = w[0];
    if (command == "wait-window") {
        need(w, 2, 3, "wait-window TITLE [MS]");
        waitFor(waitMs(w, 2), "no window \"" + w[1] + "\" is shown",
                [&] { return findTopLevel(w[1], true); });
    } else if (command == "wait-gone") {
        need(w, 2, 3, "wait-gone TITLE [MS]");
        waitFor(waitMs(w, 2), "the window \"" + w[1] + "\" is still there",
                [&] { return findTopLevel(w[1], false) == nullptr; });
    } else if (command == "wait-focus") {
        need(w, 2, 3, "wait-focus TITLE [MS]");
        HWND window = waitTopLevel(w[1], waitMs(w, 2));
        waitFor(waitMs(w, 2), "what is typed does not go to \"" + w[1] + "\"",
                [&] { return typedInto(window); });
    } else if (command == "click") {
        need(w, 3, 3, "click PANEL ID");
        click(usableControl(w[1], w[2]));
    } else if (command == "select") {
        need(w, 4, 4, "select PANEL ID LABEL");
        selectEntry(usableControl(w[1], w[2]), w[3]);
    } else if (command == "set") {
        need(w, 4, 4, "set PANEL ID TEXT");
        setField(usableControl(w[1], w[2]), w[3]);
    } else if (command == "text") {
        need(w, 3, 3, "text PANEL ID");
        // A text box's last line end ends the printed text too.
        std::string text = unixLines(windowText(control(w[1], w[2])));
        if (text.empty() || text.back() != '\n')
            text += '\n';
        printText(text);
    } else if (command == "items") {
        need(w, 3, 3, "items PANEL ID");
        for (const std::string &entry : entries(control(w[1], w[2])))
            printLine(entry);
    } else if (command == "checked") {
        need(w, 3, 3, "checked PANEL ID");
        printLine(isChecked(control(w[1], w[2])) ? "1" : "0");
    } else if (command == "enabled") {
        need(w, 3, 3, "enabled PANEL ID");
        printLine(isEnabled(control(w[1], w[2])) ? "1" : "0");
    } else if (command == "colour") {
        need(w, 3, 3, "colour PANEL ID");
        printLine(centreColour(control(w[1], w[2])));
    } else if (command == "wait") {
        need(w, 4, 5, "wait PANEL ID REGEX [MS]");
        HWND window = control(w[1], w[2]);
        std::regex pattern;
        try {
            pattern = std::regex(w[3]);
        } catch (const std::regex_error &) {
            throw UsageError{"wait: \"" + w[3] + "\" is no regular expression"};
        }
        std::string last;
        try {
            waitFor(waitMs(w, 4), "", [&] {
                last = unixLines(windowText(window));
                return std::regex_match(last, pattern);
            });
        } catch (const Failure &) {
            throw Failure{"control " + w[2] + " of \"" + w[1] + "\" shows \"" + last +
                          "\", not \"" + w[3] + "\" (after " + std::to_string(waitMs(w, 4)) +
                          " ms)"};
        }
    } else if (command == "answer") {
        need(w, 3, 4, "answer TITLE BUTTON [MS]");
        answer(w[1], w[2], waitMs(w, 3));
    } else if (command == "file") {
        need(w, 3, 4, "file TITLE PATH [MS]");
        fileDialog(w[1], w[2], waitMs(w, 3));
    } else if (command == "close") {
        need(w, 2, 2, "close TITLE");
        closeWindow(waitTopLevel(w[1], kDefaultWaitMs));
    } else if (command == "closebox") {
        need(w, 2, 2, "closebox TITLE");
        const POINT box = closeBox(waitTopLevel(w[1], kDefaultWaitMs));
        printLine(std::to_string(box.x) + " " + std::to_string(box.y));
    } else if (command == "show") {
        need(w, 4, 4, "show TITLE X Y");
        moveWindow(waitTopLevel(w[1], kDefaultWaitMs), number(w[2], "X"), number(w[3], "Y"));
    } else if (command == "shot") {
        need(w, 3, 3, "shot TITLE FILE");
        screenshot(waitTopLevel(w[1], kDefaultWaitMs), w[2]);
    } else if (command == "tree") {
        need(w, 1, 2, "tree [TITLE]");
        printText(tree(w.size() > 1 ? w[1] : ""));
    } else if (command == "sleep") {
        need(w, 2, 2, "sleep MS");
        pause(DWORD(number(w[1], "the time")));
    } else {
        throw UsageError{"unknown command \"" + command + "\""};
    }
}

// Blank-separated words; "..." keeps blanks, \" and \\ inside it.
std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> list;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        if (i >= line.size())
            break;
        std::string word;
        if (line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                if (line[i] == '\\' && i + 1 < line.size() &&
                    (line[i + 1] == '"' || line[i + 1] == '\\')) {
                    word += line[i + 1];
                    i += 2;
                } else if (line[i] == '"') {
                    ++i;
                    closed = true;
                    break;
                } else {
                    word += line[i++];
                }
            }
            if (!closed)
                throw UsageError{"a quote is not closed: " + line};
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
                word += line[i++];
        }
        list.push_back(word);
    }
    return list;
}

int execute(const std::vector<std::string> &command)
{
    try {
        run(command);
        return 0;
    } catch (const UsageError &error) {
        printError("korvex-drive: " + error.reason);
        return kUsage;
    } catch (const Failure &error) {
        printError("korvex-drive: " + command[0] + ": " + error.reason);
        printError("korvex-drive: the windows now:");
        try {
            printError(tree(""));
        } catch (const Failure &) {
        }
        return kFailed;
    }
}

}  // namespace

int main()
{
    useScreenPixels();
    const std::vector<std::string> command = commandLine();
    if (!command.empty())
        return execute(command);

    std::string line;
    while (std::getline(std::cin, line)) {
        std::vector<std::string> script;
        try {
            script = words(line);
        } catch (const UsageError &error) {
            printError("korvex-drive: " + error.reason);
            return kUsage;
        }
        if (script.empty() || script[0][0] == '#')
            continue;
        if (const int status = execute(script))
            return status;
    }
    return 0;
}
