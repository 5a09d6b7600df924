/*
 * Checks the layout arithmetic on plain node trees, without any window. Small builders put the
 * trees together. The tests measure them with MinimumWidth, PreferredWidth and HeightForWidth,
 * then let Place write a rectangle into the nodes and look these up by id. The sharing of pixels
 * is also tested alone, as a table of cases for Distribute. One test sweeps over many widths and
 * checks general rules instead of fixed rectangles.
 */
#include "box_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvex::layout {
namespace {

using Kind = Node::Kind;

Node leaf(int id, int minW, int prefW, int h, bool growX = false, bool growY = false)
{
    Node n;
    n.kind = Kind::Leaf;
    n.id = id;
    n.minWidth = minW;
    n.preferredWidth = prefW;
    n.preferredHeight = h;
    n.growX = growX;
    n.growY = growY;
    return n;
}

// The spacing of 6 is the default that the expected sums below count on; a test that passes its
// own spacing or margins has to use those numbers in its sums.
Node box(Kind kind, std::vector<Node> children, int spacing = 6, Margins margins = {})
{
    Node n;
    n.kind = kind;
    n.children = std::move(children);
    n.spacing = spacing;
    n.margins = margins;
    return n;
}

Node stretch()
{
    Node n;
    n.kind = Kind::Stretch;
    return n;
}

Node empty()
{
    Node n;
    n.kind = Kind::Empty;
    return n;
}

// A text of `chars` characters, 7 pixels each, in lines of 16 pixels.
Node wrapping(int id, int chars)
{
    // At least 10 characters to a line (70 / 7), preferably 40 (280 / 7). The height of 0 is not
    // used, because heightForWidth takes precedence.
    Node n = leaf(id, 70, 280, 0, true);
    n.heightForWidth = [chars](int width) {
        // At least one character per line, so that a width below 7 does not divide by zero. The
        // line count is rounded up: 180 characters at width 280 are (180 + 39) / 40 = 5 lines, 80
        // pixels.
        const int perLine = std::max(width / 7, 1);
        return 16 * ((chars + perLine - 1) / perLine);
    };
    return n;
}

// Gathers the visible leaves depth first. The pointers lead into the tree itself, so they hold
// only while no children are added, removed or moved.
void collect(const Node &n, std::vector<const Node *> &out)
{
    if (n.kind == Kind::Leaf && !n.hidden)
        out.push_back(&n);
    for (const Node &c : n.children)
        collect(c, out);
}

// Returns the first match, parents before children. Boxes keep the id -1, so only leaves with
// their own id can be looked up. The tests dereference the result at once: the id has to be in the
// tree.
const Node *find(const Node &n, int id)
{
    if (n.id == id)
        return &n;
    for (const Node &c : n.children)
        if (const Node *f = find(c, id))
            return f;
    return nullptr;
}

TEST(BoxLayout, SpareAndMissingSpaceAreShared)
{
    struct Case {
        const char *what;
        std::vector<Share> items;
        int available;
        std::vector<int> expected;
    };
    // The numbers of an item are minimum, preferred and stretch; those left out are 0. With 150
    // pixels, equal shares would be 75 each, less than the first item's 100, so it keeps 100 and
    // the other gets 50. In the shrinking case 190 are preferred and 130 available: the items can
    // give up 80, 0 and 40, and the missing 60 is half of that, so they lose 40, 0 and 20.
    const std::vector<Case> cases = {
        {"stretch shares the whole size", {{0, 100, 1}, {0, 10, 1}}, 300, {150, 150}},
        {"no share below the preferred size", {{0, 100, 1}, {0, 10, 1}}, 150, {100, 50}},
        {"stretch 2 against 1", {{0, 0, 2}, {0, 0, 1}}, 90, {60, 30}},
        {"growing items share equally",
         {{0, 50, 0, true}, {0, 50}, {0, 50, 0, true}},
         250,
         {100, 50, 100}},
        {"stretch before growing", {{0, 50, 0, true}, {0, 0, 1}}, 200, {50, 150}},
        {"nobody grows: the rest is left", {{0, 50}, {0, 50}}, 200, {50, 50}},
        {"shrink in proportion to the room", {{20, 100}, {50, 50}, {0, 40}}, 130, {60, 50, 20}},
        {"never below the minimum", {{20, 100}, {50, 50}, {0, 40}}, 10, {20, 50, 0}},
        {"pieces add up exactly", {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}}, 100, {33, 33, 34}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Distribute(c.items, c.available), c.expected) << c.what;
}

// The log window: a text box above a row of buttons, Close at the right.
TEST(BoxLayout, BoxesPlaceTheirChildrenWithMarginsSpacingAndStretch)
{
    Node root = box(Kind::Column,
                    {leaf(1, 200, 400, 200, true, true),
                     box(Kind::Row, {leaf(2, 75, 75, 23), leaf(3, 75, 75, 23), stretch(),
                                     leaf(4, 80, 80, 25)})},
                    10, {12, 12, 12, 12});
    // The button row decides, being wider than the text box's minimum of 200. It has one spacing
    // only, between the first two buttons: none is counted beside the stretch.
    EXPECT_EQ(MinimumWidth(root), 12 + 75 + 6 + 75 + 80 + 12);
    EXPECT_EQ(PreferredWidth(root), 424);
    EXPECT_EQ(HeightForWidth(root, 500), 12 + 200 + 10 + 25 + 12);
    Place(root, {0, 0, 720, 440});
    // The text box is the one child that grows in height, so it gets all that margins, spacing and
    // button row leave: 381 pixels.
    EXPECT_EQ(find(root, 1)->rect, (Rect{12, 12, 696, 440 - 24 - 10 - 25}));
    const int rowY = 440 - 12 - 25;
    EXPECT_EQ(find(root, 2)->rect, (Rect{12, rowY + 1, 75, 23}));  // centred in the row
    EXPECT_EQ(find(root, 3)->rect, (Rect{93, rowY + 1, 75, 23}));
    EXPECT_EQ(find(root, 4)->rect, (Rect{720 - 12 - 80, rowY, 80, 25}));
}

TEST(BoxLayout, AFormAlignsItsFieldsAfterTheWidestCaption)
{
    // Hiding the field alone is enough to drop its whole row, caption 7 included, although that
    // caption is not hidden itself.
    Node hiddenField = leaf(6, 50, 100, 20, true);
    hiddenField.hidden = true;
    Node form = box(Kind::Form, {leaf(1, 40, 40, 14), leaf(2, 50, 100, 20, true),
                                 leaf(3, 90, 90, 14), leaf(4, 50, 100, 24, true), empty(),
                                 leaf(5, 300, 300, 18), leaf(7, 120, 120, 14), hiddenField});
    // The hidden row's caption is not measured either.
    EXPECT_EQ(MinimumWidth(form), 300);
    // The spanning leaf decides again: the two columns need only 90 + 6 + 100 = 196.
    EXPECT_EQ(PreferredWidth(form), 300);
    EXPECT_EQ(HeightForWidth(form, 400), 20 + 6 + 24 + 6 + 18);
    Place(form, {10, 0, 400, 200});
    // Fields start after the widest visible caption and the spacing, 90 + 6 = 96, and a growing
    // field takes the remaining 304 of the 400.
    EXPECT_EQ(find(form, 2)->rect, (Rect{10 + 96, 0, 304, 20}));
    EXPECT_EQ(find(form, 1)->rect, (Rect{10, 3, 90, 14}));  // centred on its field
    EXPECT_EQ(find(form, 4)->rect, (Rect{106, 26, 304, 24}));
    EXPECT_EQ(find(form, 5)->rect, (Rect{10, 56, 400, 18}));  // spans the row
    EXPECT_EQ(find(form, 7)->rect, Rect{});
}

TEST(BoxLayout, AGridGivesEachColumnItsWidestCellAndSpareToGrowingColumns)
{
    // Row-major with two columns: leaves 1 and 2 are the first row, the empty cell and leaf 4 the
    // second.
    Node grid = box(Kind::Grid,
                    {leaf(1, 30, 30, 10), leaf(2, 60, 80, 12, true), empty(), leaf(4, 50, 50, 20)});
    grid.columns = 2;
    EXPECT_EQ(MinimumWidth(grid), 30 + 6 + 60);
    EXPECT_EQ(PreferredWidth(grid), 30 + 6 + 80);
    EXPECT_EQ(HeightForWidth(grid, 300), 12 + 6 + 20);
    Place(grid, {0, 0, 300, 38});
    EXPECT_EQ(find(grid, 1)->rect, (Rect{0, 1, 30, 10}));
    EXPECT_EQ(find(grid, 2)->rect, (Rect{36, 0, 264, 12}));
    // Leaf 4 does not grow itself, but leaf 2 makes their column grow, and the leaf is given the
    // full 264 pixels of it.
    EXPECT_EQ(find(grid, 4)->rect, (Rect{36, 18, 264, 20}));
}

// A page like the settings page: groups side by side, forms with captions,
// text that wraps, a row of buttons. At every width from the minimum on, in
// the height that width needs, no control is narrower than its minimum or
// shorter than its text, none leaves its parent, and none overlaps another.
TEST(BoxLayout, AtEveryWidthFromTheMinimumNothingIsCutOrOverlaps)
{
    Margins group{9, 20, 9, 9};
    Node connection = box(
        Kind::Column,
        {box(Kind::Form, {leaf(10, 60, 60, 14), leaf(11, 90, 150, 22, true), leaf(12, 60, 60, 14),
                          box(Kind::Row, {leaf(13, 80, 120, 22, true), leaf(14, 120, 120, 17)})}),
         stretch()},
        6, group);
    // Equal stretch on both groups makes the row share its whole width between them, not just the
    // spare part.
    connection.stretch = 1;
    Node prestring = box(Kind::Column,
                         {box(Kind::Form, {empty(), leaf(20, 210, 210, 17), leaf(21, 60, 60, 14),
                                           leaf(22, 60, 200, 22, true)}),
                          stretch()},
                         6, group);
    prestring.stretch = 1;
    Node root = box(
        Kind::Column,
        {box(Kind::Row, {connection, prestring}),
         box(Kind::Column, {wrapping(30, 180), leaf(31, 60, 200, 20, true)}, 6, group), stretch(),
         box(Kind::Row,
             {leaf(40, 110, 110, 23), leaf(41, 75, 75, 23), stretch(), leaf(42, 75, 75, 23)})},
        10, {12, 12, 12, 12});
    const int least = MinimumWidth(root);
    // Larger than any height here, so the first comparison passes.
    int previousHeight = 1 << 30;
    // Steps of 7 pixels change the wrapping text's room by one character at a time.
    for (int width = least; width <= least + 400; width += 7) {
        const int height = HeightForWidth(root, width);
        EXPECT_LE(height, previousHeight) << "a wider window never needs more height";
        previousHeight = height;
        Place(root, {0, 0, width, height});
        std::vector<const Node *> leaves;
        collect(root, leaves);
        for (const Node *n : leaves) {
            const Rect &r = n->rect;
            EXPECT_GE(r.width, n->minWidth) << "leaf " << n->id << " at width " << width;
            // Measured at the width the leaf really got, which is less than the window's by the
            // margins around it.
            const int needed = n->heightForWidth ? n->heightForWidth(r.width) : n->preferredHeight;
            EXPECT_GE(r.height, needed) << "leaf " << n->id << " at width " << width;
            EXPECT_GE(r.x, 0);
            EXPECT_GE(r.y, 0);
            EXPECT_LE(r.x + r.width, width) << "leaf " << n->id << " at width " << width;
            EXPECT_LE(r.y + r.height, height) << "leaf " << n->id << " at width " << width;
            for (const Node *o : leaves) {
                if (o == n)
                    continue;
                // Two rectangles are apart when one ends at or before the start of the other on
                // either axis; touching edges are allowed.
                const bool apart = r.x + r.width <= o->rect.x || o->rect.x + o->rect.width <= r.x ||
                                   r.y + r.height <= o->rect.y || o->rect.y + o->rect.height <= r.y;
                EXPECT_TRUE(apart) << n->id << " overlaps " << o->id << " at width " << width;
            }
        }
    }
    // The two groups of the first row have one width when they can.
    Place(root, {0, 0, 1000, HeightForWidth(root, 1000)});
    // Of 1000 pixels, 24 go to margins and 6 to spacing, so each group gets 485, more than either
    // prefers.
    EXPECT_EQ(root.children[0].children[0].rect.width, root.children[0].children[1].rect.width);
    // The forms inside need 50 and 45 pixels, so equal heights show that the row stretches both
    // groups to its own height.
    EXPECT_EQ(root.children[0].children[0].rect.height, root.children[0].children[1].rect.height);
}

TEST(BoxLayout, HiddenChildrenTakeNoSpaceNorSpacing)
{
    Node hidden = leaf(2, 75, 75, 23);
    hidden.hidden = true;
    Node row = box(Kind::Row, {leaf(1, 75, 75, 23), hidden, leaf(3, 75, 75, 23)});
    EXPECT_EQ(PreferredWidth(row), 75 + 6 + 75);
    Place(row, {0, 0, 400, 23});
    // 75 + 6, as if the hidden leaf were absent; if it were placed, this would be 162.
    EXPECT_EQ(find(row, 3)->rect.x, 81);
}

}  // namespace
}  // namespace korvex::layout
