// A small layout engine for views that place native controls themselves:
// rows, columns, grids and two-column forms of boxes with preferred sizes,
// spare space shared by stretch factors, text that needs more lines when it
// gets narrower. Plain arithmetic on pixels; the view measures its controls
// and moves its windows to the rectangles computed here.
#pragma once

#include <functional>
#include <vector>

namespace korvex::layout {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect &o) const
    {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
};

struct Margins {
    int left = 0, top = 0, right = 0, bottom = 0;
};

struct Node {
    enum class Kind {
        Leaf,     // a control: sizes given
        Row,      // children side by side
        Column,   // children one below the other
        Grid,     // children row-major, `columns` to a row
        Form,     // children in pairs: caption, field; an Empty caption lets the field span
        Stretch,  // spare space of its box, by `factor`
        Spacing,  // `size` pixels along its box
        Empty,    // nothing (a grid cell left empty, a form row without caption)
    };
    Kind kind = Kind::Leaf;
    int id = -1;  // the caller's tag; -1: none

    // Leaf. A leaf never gets narrower than minWidth; its height is
    // heightForWidth(width) when given, else preferredHeight.
    int minWidth = 0, preferredWidth = 0, preferredHeight = 0;
    std::function<int(int)> heightForWidth;
    bool growX = false, growY = false;  // takes the whole cross size and a share of spare space
    bool hidden = false;                // takes no space, nor the spacing beside it

    int stretch = 0;  // in a Row or Column: share of its spare space
    int factor = 1;   // Stretch
    int size = 0;     // Spacing
    int spacing = 0;  // between the children of a box (and the columns of a form or grid)
    int columns = 1;  // Grid
    Margins margins;  // around the children (a group's frame and title)
    std::vector<Node> children;

    Rect rect;  // out: where Place put it
};

int MinimumWidth(const Node &node);
int PreferredWidth(const Node &node);
// The height the node needs at `width`.
int HeightForWidth(const Node &node, int width);
// Whether the node takes spare space of that axis.
bool GrowsX(const Node &node);
bool GrowsY(const Node &node);
// Places the node and everything in it within `area`.
void Place(Node &node, const Rect &area);

// Shares `available` pixels among items of preferred and minimum sizes:
// above the preferred total, items with a stretch get sizes in proportion
// to it (never below their preferred size) or, without any stretch, the
// growing items share it equally; below it, items shrink toward their
// minimum in proportion to how far they can. Exposed for tests.
struct Share {
    int minimum = 0, preferred = 0, stretch = 0;
    bool grows = false;
};
std::vector<int> Distribute(const std::vector<Share> &items, int available);

}  // namespace korvex::layout
