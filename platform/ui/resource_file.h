// The resource file (JSON, UTF-8; resources/FORMAT.md): its panels as panel
// descriptions, and for each panel and control the entry a view draws from
// (layout, sizes, hints). Plain C++: any view can use it.
#pragma once

#include "panel_model.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvex {

// One node of a panel's layout.
struct LayoutNode {
    enum class Type {
        Empty,
        Control,
        VBox,
        HBox,
        Grid,
        Group,
        Form,
        Stretch,
        Spacing
    };
    Type type = Type::Empty;                    // Empty: a grid cell left empty
    int control = 0;                            // Control: the control's number
    std::string title;                          // Group: the frame's title
    int stretch = 0;                            // in a box: its share of the spare space
    int factor = 1;                             // Stretch: its share of the spare space
    int size = 8;                               // Spacing: pixels
    std::optional<std::string> label;           // an object item of a form: its caption
    std::optional<int> buddy;                   // the control the caption belongs to
    std::vector<LayoutNode> items;              // VBox, HBox, Group, Form
    std::vector<std::vector<LayoutNode>> rows;  // Grid
};

// What a view draws from a panel's or a control's entry beyond the model's
// own state. A panel or control described in code has the defaults.
struct ResourceEntry {
    std::string constant;  // its name in the file

    // A panel; its layout is absent when the file gives none.
    int width = 0, height = 0;  // 0: the content's preferred size
    std::optional<LayoutNode> layout;

    // A control.
    bool latin1 = false;  // string field: one byte per character ("encoding": "latin1")
    std::string placeholder;
    bool monospace = false;
    std::string suffix;
    int minWidth = 0;  // in average characters; 0: none
    bool richText = false;
    bool document = false;
    int lines = 0;  // a label of this many lines at most; 0: as many as it needs
    bool acceptsDrops = false;
    bool large = false;  // led, label: large bold text, read from a distance
};

// The entry of a panel or a control; the defaults when it has none.
const ResourceEntry &resourceOf(const std::shared_ptr<const ResourceEntry> &entry);

// Reads panel `resourceId` of a resource file's text. `where` names the file
// in messages. On failure returns false with `error` naming the place (the
// line and column of a syntax error, else the panel, control or layout node)
// and what is wrong there. Kinds, handler names and duplicate numbers are
// left to the panel model.
bool ReadResourcePanel(const std::string &text, const std::string &where, int resourceId,
                       PanelDescription &description, std::string &error);

}  // namespace korvex
