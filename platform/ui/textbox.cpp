// Text boxes: lines inserted or appended, and the whole text reset.

#include "panel_model_internal.h"
#include "userint.h"

#include <string>
#include <vector>

using namespace korvex;
using namespace korvex::store;

// Edits the text of a text box inside changeControl. An append leaves textEpoch alone, so a view
// can fetch just the new tail; an insertion in the middle or a reset raises it, which makes views
// draw the whole text again.
int InsertTextBoxLine(int panel, int control, int index, const char *text)
{
    return changeControl(panel, control, CHANGED_TEXT, [index, text](ControlState &s) {
        if (s.kind != CTRL_TEXTBOX)
            return UiFail(UiFault::kControl);
        const std::string line = std::string(text ? text : "") + "\n";
        // Line starts: 0 and after every '\n'.
        std::vector<size_t> starts{0};
        // A final newline starts no further line: "a\nb\n" gives the starts 0 and 2, so index 1
        // inserts before "b" and index 2 appends.
        for (size_t i = 0; i < s.text.size(); ++i)
            if (s.text[i] == '\n' && i + 1 < s.text.size())
                starts.push_back(i + 1);
        const bool append = index < 0 || s.text.empty() || index >= static_cast<int>(starts.size());
        if (append) {
            if (!s.text.empty() && s.text.back() != '\n')
                s.text += "\n";
            s.text += line;
        } else {
            s.text.insert(starts[static_cast<size_t>(index)], line);
            ++s.textEpoch;  // not a pure append: views redraw
        }
        return 0;
    });
}

int ResetTextBox(int panel, int control, const char *text)
{
    return changeControl(panel, control, CHANGED_TEXT, [text](ControlState &s) {
        if (s.kind != CTRL_TEXTBOX)
            return UiFail(UiFault::kControl);
        s.text = text ? text : "";
        ++s.textEpoch;
        return 0;
    });
}
