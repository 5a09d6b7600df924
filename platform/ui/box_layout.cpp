/*
 * Lays out a tree of nodes in whole numbers, in two passes: sizes are asked from the leaves up,
 * then Place hands out rectangles from the root down. Widths are settled first, because a height
 * may depend on the width a node gets. Measuring and placing build the same shares and pass them
 * to Distribute, so a node measured at some width is divided the same way when it is placed at
 * that width; a change to one side has to be made in the other. Measuring changes no node, and
 * Place writes the rect fields. Nothing is cached, so sizes are worked out anew on each call.
 */
#include "box_layout.h"

#include <algorithm>
#include <cstdint>

namespace korvex::layout {
namespace {

using Kind = Node::Kind;

// Nodes that stand for space and not for content. The box's own spacing is left out next to them:
// two items with a Spacing of 10 between them in a box with spacing 6 are 10 apart, not 22. They
// also do not count toward a box's size across its axis.
bool isSpacer(const Node &n)
{
    return n.kind == Kind::Stretch || n.kind == Kind::Spacing || n.kind == Kind::Empty;
}

// Looks at the node's own flag and not at its parents'. That is enough because the walks down the
// tree stop at a hidden node.
bool shown(const Node &n)
{
    return !n.hidden;
}

int horizontal(const Margins &m)
{
    return m.left + m.right;
}

int vertical(const Margins &m)
{
    return m.top + m.bottom;
}

// Sizes along a box: the visible children with their shares, and the
// spacing that stands between two neighbours that are both real items.
struct Line {
    // items and shares run in parallel, one entry per visible child. The pointers lead into the
    // box's children, so a Line must not outlive a change to that vector.
    std::vector<const Node *> items;
    std::vector<Share> shares;
    // The summed spacing, not the number of gaps.
    int gaps = 0;
};

// Pieces of `total` in proportion to `weights`, adding up to it exactly.
std::vector<int> proportional(long long total, const std::vector<long long> &weights)
{
    // Rounds the running total and not the single piece, so no remainder is lost: 10 over weights
    // 1, 1, 1 gives running totals 3, 6, 10 and so pieces 3, 3, 4. Weights must not be negative. A
    // total or weight sum of zero or less gives zeros, which also avoids dividing by zero.
    std::vector<int> out(weights.size(), 0);
    long long sum = 0;
    for (long long w : weights)
        sum += w;
    if (sum <= 0 || total <= 0)
        return out;
    long long cumulative = 0, given = 0;
    for (size_t i = 0; i < weights.size(); ++i) {
        cumulative += weights[i];
        const long long upto = total * cumulative / sum;
        out[i] = static_cast<int>(upto - given);
        given = upto;
    }
    return out;
}

// `along` true: the box's own axis is horizontal (a Row).
Line lineOf(const Node &box, bool horizontalBox, const std::vector<int> *crossWidths)
{
    // For a Column, crossWidths must hold one width per visible child, as columnCrossWidths builds
    // it; a Row passes null because its widths are what is being worked out.
    Line line;
    const Node *previous = nullptr;
    for (const Node &child : box.children) {
        if (!shown(child))
            continue;
        // previous is the last visible child, so a hidden child between two items leaves one gap
        // between them, not two. Place repeats this test and has to agree with it.
        if (previous && !isSpacer(*previous) && !isSpacer(child))
            line.gaps += box.spacing;
        previous = &child;
        Share share;
        if (child.kind == Kind::Stretch) {
            // A Stretch has a weight of at least 1, so a factor of 0 or less still takes part in
            // sharing the space.
            share.stretch = std::max(child.factor, 1);
            share.grows = true;
        } else if (child.kind == Kind::Spacing) {
            // Minimum and preferred are equal, so a Spacing does not give way when the box is too
            // narrow.
            share.minimum = share.preferred = std::max(child.size, 0);
        } else if (child.kind == Kind::Empty) {
        } else if (horizontalBox) {
            share.minimum = MinimumWidth(child);
            share.preferred = std::max(PreferredWidth(child), share.minimum);
            share.stretch = std::max(child.stretch, 0);
            share.grows = GrowsX(child);
        } else {
            // items has not yet grown by this child, so its size is the child's index among the
            // visible ones, which is how crossWidths is numbered.
            const int width = (*crossWidths)[line.items.size()];
            // Heights have no smaller minimum, so a Column that is too low does not squeeze its
            // children: they run past its lower edge.
            share.minimum = share.preferred = HeightForWidth(child, width);
            share.stretch = std::max(child.stretch, 0);
            share.grows = GrowsY(child);
        }
        line.items.push_back(&child);
        line.shares.push_back(share);
    }
    return line;
}

// The width a child of a Column (or a form or grid cell) gets of `available`:
// all of it, as a box gives its widgets.
int crossWidth(const Node &, int available)
{
    return std::max(available, 0);
}

std::vector<int> columnCrossWidths(const Node &box, int inner)
{
    // Hidden children are left out here just as in lineOf; otherwise the widths would shift
    // against the items.
    std::vector<int> widths;
    for (const Node &child : box.children)
        if (shown(child))
            widths.push_back(crossWidth(child, inner));
    return widths;
}

// ---- Form -------------------------------------------------------------------------

struct FormRow {
    // Both pointers lead into the form's children.
    const Node *caption = nullptr;  // null: the field spans the row
    const Node *field = nullptr;
};

std::vector<FormRow> formRows(const Node &form)
{
    // Children come in pairs, caption then field; a last child without a partner is ignored. A
    // hidden field drops its whole row, while a hidden caption keeps the row and the place of the
    // caption. An Empty caption means that the field spans both columns.
    std::vector<FormRow> rows;
    for (size_t i = 0; i + 1 < form.children.size(); i += 2) {
        const Node &caption = form.children[i];
        const Node &field = form.children[i + 1];
        if (!shown(field))
            continue;
        rows.push_back({caption.kind == Kind::Empty ? nullptr : &caption, &field});
    }
    return rows;
}

// The widest visible caption at its preferred width. Captions do not shrink with the form: in a
// narrow one the fields take the whole shortage.
int captionWidth(const std::vector<FormRow> &rows)
{
    int width = 0;
    for (const FormRow &row : rows)
        if (row.caption && shown(*row.caption))
            width = std::max(width, PreferredWidth(*row.caption));
    return width;
}

// Hidden captions count here though not in captionWidth. With all captions hidden the column is 0
// wide, but the fields still start after the form's spacing.
bool hasCaptionColumn(const std::vector<FormRow> &rows)
{
    for (const FormRow &row : rows)
        if (row.caption)
            return true;
    return false;
}

// Field column left edge (relative) and width, for an inner width.
void formColumns(const Node &form, const std::vector<FormRow> &rows, int inner, int *captionW,
                 int *fieldX, int *fieldW)
{
    *captionW = captionWidth(rows);
    *fieldX = hasCaptionColumn(rows) ? *captionW + form.spacing : 0;
    *fieldW = std::max(inner - *fieldX, 0);
}

struct FormRowSize {
    int height = 0, captionHeight = 0, fieldHeight = 0, fieldWidth = 0;
};

// captionW and fieldW must come from formColumns for the same inner width. The row is as high as
// the taller of caption and field; a spanning field is measured at the full inner width and not at
// the field column's.
FormRowSize formRowSize(const FormRow &row, int inner, int captionW, int fieldX, int fieldW)
{
    FormRowSize size;
    if (row.caption) {
        size.fieldWidth = crossWidth(*row.field, fieldW);
        size.captionHeight = shown(*row.caption) ? HeightForWidth(*row.caption, captionW) : 0;
    } else {
        size.fieldWidth = crossWidth(*row.field, inner);
    }
    (void)fieldX;
    size.fieldHeight = HeightForWidth(*row.field, size.fieldWidth);
    size.height = std::max(size.captionHeight, size.fieldHeight);
    return size;
}

// ---- Grid -------------------------------------------------------------------------

int gridColumns(const Node &grid)
{
    // At least one column, because the cell's index is divided by this number.
    return std::max(grid.columns, 1);
}

std::vector<Share> gridColumnShares(const Node &grid)
{
    // Cells fill the grid row by row, so with 3 columns child 4 is in column 1 of row 1, counting
    // from 0. A hidden cell adds nothing to the sizes but keeps its place, so the cells after it
    // do not move up.
    const int columns = gridColumns(grid);
    std::vector<Share> shares(columns);
    for (size_t i = 0; i < grid.children.size(); ++i) {
        const Node &cell = grid.children[i];
        if (!shown(cell) || isSpacer(cell))
            continue;
        Share &s = shares[i % columns];
        s.minimum = std::max(s.minimum, MinimumWidth(cell));
        s.preferred = std::max({s.preferred, PreferredWidth(cell), s.minimum});
        // One growing cell makes its column grow. The cells' stretch is not taken over, so growing
        // columns share spare width equally.
        s.grows = s.grows || GrowsX(cell);
    }
    return shares;
}

int gridRows(const Node &grid)
{
    const int columns = gridColumns(grid);
    // Rounds up, so a last row that is not full counts: 7 cells in 3 columns give 9 / 3 = 3 rows.
    return static_cast<int>((grid.children.size() + columns - 1) / columns);
}

std::vector<int> gridRowHeights(const Node &grid, const std::vector<int> &widths)
{
    const int columns = gridColumns(grid);
    // A row with just hidden cells or spacers stays 0 high but still has its spacing.
    std::vector<int> heights(gridRows(grid), 0);
    for (size_t i = 0; i < grid.children.size(); ++i) {
        const Node &cell = grid.children[i];
        if (!shown(cell) || isSpacer(cell))
            continue;
        const int w = crossWidth(cell, widths[i % columns]);
        int &h = heights[i / columns];
        h = std::max(h, HeightForWidth(cell, w));
    }
    return heights;
}

int sumWithGaps(const std::vector<int> &sizes, int spacing)
{
    int total = 0;
    for (int s : sizes)
        total += s;
    // With no sizes at all there are no gaps, and size() - 1 would wrap round.
    if (sizes.size() > 1)
        total += spacing * static_cast<int>(sizes.size() - 1);
    return total;
}

int sumShares(const std::vector<Share> &shares, bool preferred)
{
    int total = 0;
    for (const Share &s : shares)
        total += preferred ? s.preferred : s.minimum;
    return total;
}

// Minimum or preferred width including margins, worked out by asking the children for the same
// kind of width. Of hidden nodes just a Leaf answers 0 here; for a box it is the caller that
// leaves hidden children out.
int boxWidth(const Node &node, bool preferred)
{
    switch (node.kind) {
    case Kind::Leaf:
        if (!shown(node))
            return 0;
        return preferred ? std::max(node.preferredWidth, node.minWidth) : node.minWidth;
    case Kind::Row: {
        const Line line = lineOf(node, true, nullptr);
        return sumShares(line.shares, preferred) + line.gaps + horizontal(node.margins);
    }
    case Kind::Column: {
        int width = 0;
        for (const Node &child : node.children)
            if (shown(child) && !isSpacer(child))
                width = std::max(width, boxWidth(child, preferred));
        return width + horizontal(node.margins);
    }
    case Kind::Grid: {
        const std::vector<Share> shares = gridColumnShares(node);
        int total = sumShares(shares, preferred);
        // shares has at least one entry, thanks to gridColumns, so the subtraction cannot wrap.
        total += node.spacing * static_cast<int>(shares.size() - 1);
        return total + horizontal(node.margins);
    }
    case Kind::Form: {
        const std::vector<FormRow> rows = formRows(node);
        const int captionW = captionWidth(rows);
        int captioned = 0, spanning = 0;
        for (const FormRow &row : rows) {
            const int w = boxWidth(*row.field, preferred);
            if (row.caption)
                captioned = std::max(captioned, w);
            else
                spanning = std::max(spanning, w);
        }
        // The caption column and its gap are added to the widest captioned field. With captions 40
        // wide, spacing 6, a captioned field of 100 and a spanning one of 130, the result is the
        // larger of 146 and 130, plus margins.
        if (hasCaptionColumn(rows))
            captioned += captionW + node.spacing;
        return std::max(captioned, spanning) + horizontal(node.margins);
    }
    case Kind::Spacing:
        return std::max(node.size, 0);
    case Kind::Stretch:
    case Kind::Empty:
        return 0;
    }
    return 0;
}

}  // namespace

// Divides a length among items, starting from their preferred sizes. Too little space shrinks them
// toward their minimum; spare space goes to the items with a stretch, or, if there are none, to
// those that grow. The sizes can add up to more than available when the minimums do not fit, and
// to less when nothing may grow.
std::vector<int> Distribute(const std::vector<Share> &items, int available)
{
    std::vector<int> sizes(items.size(), 0);
    long long preferred = 0, room = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        sizes[i] = std::max(items[i].preferred, items[i].minimum);
        preferred += sizes[i];
        room += sizes[i] - items[i].minimum;
    }
    if (available < preferred) {
        // Shrink toward the minimum, each as far as it can in proportion.
        const long long deficit = preferred - available;
        // Nothing can give way, so the preferred sizes stand and the content overflows.
        if (room <= 0)
            return sizes;
        std::vector<long long> slack(items.size());
        for (size_t i = 0; i < items.size(); ++i)
            slack[i] = sizes[i] - items[i].minimum;
        // The cut is limited to room, so no item goes below its minimum. Preferred 100 and 60,
        // minimum 40 and 40, 120 available: the deficit of 40 is split over slacks 60 and 20 into
        // 30 and 10, giving 70 and 50.
        const std::vector<int> cut = proportional(std::min(deficit, room), slack);
        for (size_t i = 0; i < items.size(); ++i)
            sizes[i] -= cut[i];
        return sizes;
    }
    long long spare = available - preferred;
    std::vector<size_t> stretched;
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].stretch > 0)
            stretched.push_back(i);
    // As soon as one item has a stretch, items that merely grow stay at their preferred size.
    if (!stretched.empty()) {
        // Sizes in proportion to the stretch, none below its preferred size:
        // an item whose share would be smaller keeps its size and leaves
        // the rest to the others.
        long long space = spare;
        // The stretched items' own sizes go back into the pot, because the stretch sets their
        // final sizes and not just the extra.
        for (size_t i : stretched)
            space += sizes[i];
        // Taking an item out changes both the space and the weight, so the check starts over,
        // which also avoids using the erased iterator. Preferred 80 and 20, stretch 1 each, 120
        // available: 60 is less than 80, so the first stays at 80 and the second gets the
        // remaining 40.
        for (bool fixedOne = true; fixedOne && !stretched.empty();) {
            fixedOne = false;
            long long weight = 0;
            for (size_t i : stretched)
                weight += items[i].stretch;
            for (auto it = stretched.begin(); it != stretched.end(); ++it) {
                if (space * items[*it].stretch / weight < sizes[*it]) {
                    space -= sizes[*it];
                    stretched.erase(it);
                    fixedOne = true;
                    break;
                }
            }
        }
        std::vector<long long> weights;
        for (size_t i : stretched)
            weights.push_back(items[i].stretch);
        const std::vector<int> shares = proportional(space, weights);
        for (size_t k = 0; k < stretched.size(); ++k)
            sizes[stretched[k]] = shares[k];
        return sizes;
    }
    // Growing items get equal additions to their preferred sizes, not equal sizes: a spare 11 over
    // two of them adds 5 and 6.
    std::vector<long long> equal(items.size(), 0);
    bool anyGrows = false;
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].grows) {
            equal[i] = 1;
            anyGrows = true;
        }
    if (anyGrows) {
        const std::vector<int> extra = proportional(spare, equal);
        for (size_t i = 0; i < items.size(); ++i)
            sizes[i] += extra[i];
    }
    return sizes;
}

int MinimumWidth(const Node &node)
{
    return boxWidth(node, false);
}

int PreferredWidth(const Node &node)
{
    return std::max(boxWidth(node, true), boxWidth(node, false));
}

// A Stretch counts just in a Row, where it lies along the width. In the other boxes it reaches the
// default case and answers false, so a Column holding a Stretch does not become wider for it.
bool GrowsX(const Node &node)
{
    if (!shown(node))
        return false;
    switch (node.kind) {
    case Kind::Leaf:
        return node.growX;
    case Kind::Row:
        for (const Node &child : node.children)
            if (shown(child) && (child.kind == Kind::Stretch || GrowsX(child)))
                return true;
        return false;
    case Kind::Column:
    case Kind::Grid:
    case Kind::Form:
        for (const Node &child : node.children)
            if (GrowsX(child))
                return true;
        return false;
    default:
        return false;
    }
}

// The mirror image of GrowsX: here a Stretch counts in a Column and not in a Row. Place uses the
// answer to choose between the full height on offer and the node's own height.
bool GrowsY(const Node &node)
{
    if (!shown(node))
        return false;
    switch (node.kind) {
    case Kind::Leaf:
        return node.growY;
    case Kind::Column:
        for (const Node &child : node.children)
            if (shown(child) && (child.kind == Kind::Stretch || GrowsY(child)))
                return true;
        return false;
    case Kind::Row:
    case Kind::Grid:
    case Kind::Form:
        for (const Node &child : node.children)
            if (GrowsY(child))
                return true;
        return false;
    default:
        return false;
    }
}

// Takes the outer width and returns the outer height, margins included on both sides for boxes. A
// Leaf is given the whole width, and its margins are not looked at.
int HeightForWidth(const Node &node, int width)
{
    if (!shown(node))
        return 0;
    const int inner = std::max(width - horizontal(node.margins), 0);
    switch (node.kind) {
    case Kind::Leaf:
        return node.heightForWidth ? std::max(node.heightForWidth(width), 0)
                                   : std::max(node.preferredHeight, 0);
    case Kind::Row: {
        const Line line = lineOf(node, true, nullptr);
        // The same division as in Place, so text that wraps is measured at the width it will get.
        // Spacing between items is taken off first, since Distribute knows nothing of it.
        const std::vector<int> widths = Distribute(line.shares, inner - line.gaps);
        int height = 0;
        for (size_t i = 0; i < line.items.size(); ++i)
            if (!isSpacer(*line.items[i]))
                height = std::max(height, HeightForWidth(*line.items[i], widths[i]));
        return height + vertical(node.margins);
    }
    case Kind::Column: {
        const std::vector<int> widths = columnCrossWidths(node, inner);
        const Line line = lineOf(node, false, &widths);
        // The preferred sums are the children's heights at their widths; a Stretch adds nothing,
        // as it has no size of its own.
        return sumShares(line.shares, true) + line.gaps + vertical(node.margins);
    }
    case Kind::Grid: {
        const std::vector<int> widths =
            Distribute(gridColumnShares(node), inner - node.spacing * (gridColumns(node) - 1));
        return sumWithGaps(gridRowHeights(node, widths), node.spacing) + vertical(node.margins);
    }
    case Kind::Form: {
        const std::vector<FormRow> rows = formRows(node);
        int captionW = 0, fieldX = 0, fieldW = 0;
        formColumns(node, rows, inner, &captionW, &fieldX, &fieldW);
        std::vector<int> heights;
        for (const FormRow &row : rows)
            heights.push_back(formRowSize(row, inner, captionW, fieldX, fieldW).height);
        return sumWithGaps(heights, node.spacing) + vertical(node.margins);
    }
    // A Column reads a Spacing's size in lineOf. This answer serves one used as a form's field,
    // which makes a row of that height.
    case Kind::Spacing:
        return std::max(node.size, 0);
    case Kind::Stretch:
    case Kind::Empty:
        return 0;
    }
    return 0;
}

// Stores the rectangle and divides it among the children. A hidden child of a Row or Column is not
// visited and keeps the rect it had, so users of rect have to look at hidden first.
void Place(Node &node, const Rect &area)
{
    node.rect = area;
    if (!shown(node))
        return;
    // Margins larger than the area leave an inner size of 0, not a negative one.
    const Rect inner{area.x + node.margins.left, area.y + node.margins.top,
                     std::max(area.width - horizontal(node.margins), 0),
                     std::max(area.height - vertical(node.margins), 0)};
    switch (node.kind) {
    case Kind::Row: {
        const Line line = lineOf(node, true, nullptr);
        const std::vector<int> widths = Distribute(line.shares, inner.width - line.gaps);
        int x = inner.x;
        const Node *previous = nullptr;
        for (size_t i = 0; i < line.items.size(); ++i) {
            // lineOf takes a const box because measuring uses it too. The items are children of
            // node, which is not const here, so writing to them is allowed.
            Node &child = const_cast<Node &>(*line.items[i]);
            // The same rule by which lineOf summed up gaps; if the two differed, the children
            // would not end at the inner edge.
            if (previous && !isSpacer(*previous) && !isSpacer(child))
                x += node.spacing;
            previous = &child;
            int h = inner.height;
            // A child that does not grow keeps its own height, cut to the row's, and is centred:
            // 20 in a row of 30 starts 5 down. Spacers and growing children take the full height.
            if (!GrowsY(child) && !isSpacer(child))
                h = std::min(HeightForWidth(child, widths[i]), inner.height);
            Place(child, {x, inner.y + (inner.height - h) / 2, widths[i], h});
            x += widths[i];
        }
        break;
    }
    case Kind::Column: {
        const std::vector<int> widths = columnCrossWidths(node, inner.width);
        const Line line = lineOf(node, false, &widths);
        const std::vector<int> heights = Distribute(line.shares, inner.height - line.gaps);
        int y = inner.y;
        const Node *previous = nullptr;
        for (size_t i = 0; i < line.items.size(); ++i) {
            Node &child = const_cast<Node &>(*line.items[i]);
            if (previous && !isSpacer(*previous) && !isSpacer(child))
                y += node.spacing;
            previous = &child;
            // Children of a Column get the full inner width, whether they grow or not.
            Place(child, {inner.x, y, widths[i], heights[i]});
            y += heights[i];
        }
        break;
    }
    case Kind::Grid: {
        const int columns = gridColumns(node);
        const std::vector<int> widths =
            Distribute(gridColumnShares(node), inner.width - node.spacing * (columns - 1));
        const std::vector<int> natural = gridRowHeights(node, widths);
        std::vector<Share> rowShares(natural.size());
        for (size_t i = 0; i < node.children.size(); ++i)
            if (GrowsY(node.children[i]))
                rowShares[i / columns].grows = true;
        // Rows cannot shrink below their natural height, so a grid that is too low overflows
        // downward. Spare height goes equally to rows with a growing cell.
        for (size_t r = 0; r < natural.size(); ++r)
            rowShares[r].minimum = rowShares[r].preferred = natural[r];
        const std::vector<int> heights = Distribute(
            rowShares, inner.height - node.spacing * (static_cast<int>(natural.size()) - 1));
        // Left edges and top edges are running sums of sizes and spacing, worked out once for all
        // cells.
        std::vector<int> left(columns, inner.x), top(heights.size(), inner.y);
        for (int c = 1; c < columns; ++c)
            left[c] = left[c - 1] + widths[c - 1] + node.spacing;
        for (size_t r = 1; r < heights.size(); ++r)
            top[r] = top[r - 1] + heights[r - 1] + node.spacing;
        for (size_t i = 0; i < node.children.size(); ++i) {
            Node &cell = node.children[i];
            const int c = static_cast<int>(i % columns);
            const size_t r = i / columns;
            const int w = crossWidth(cell, widths[c]);
            int h = heights[r];
            // A hidden cell does not grow and has height 0, so it gets an empty rectangle in its
            // place.
            if (!GrowsY(cell))
                h = std::min(HeightForWidth(cell, w), heights[r]);
            Place(cell, {left[c], top[r] + (heights[r] - h) / 2, w, h});
        }
        break;
    }
    case Kind::Form: {
        const std::vector<FormRow> rows = formRows(node);
        int captionW = 0, fieldX = 0, fieldW = 0;
        formColumns(node, rows, inner.width, &captionW, &fieldX, &fieldW);
        std::vector<FormRowSize> sizes;
        std::vector<Share> shares;
        for (const FormRow &row : rows) {
            sizes.push_back(formRowSize(row, inner.width, captionW, fieldX, fieldW));
            Share s;
            s.minimum = s.preferred = sizes.back().height;
            s.grows = GrowsY(*row.field);
            shares.push_back(s);
        }
        const std::vector<int> heights =
            Distribute(shares, inner.height - node.spacing * (std::max<int>(rows.size(), 1) - 1));
        int y = inner.y;
        for (size_t i = 0; i < rows.size(); ++i) {
            const int rowH = heights[i];
            Node &field = const_cast<Node &>(*rows[i].field);
            // Field and caption are each centred in the row by their own height. A growing field
            // fills the row, so a short caption stands at its middle.
            const int fieldH = GrowsY(field) ? rowH : std::min(sizes[i].fieldHeight, rowH);
            if (rows[i].caption) {
                Node &caption = const_cast<Node &>(*rows[i].caption);
                const int ch = std::min(sizes[i].captionHeight, rowH);
                Place(caption, {inner.x, y + (rowH - ch) / 2, captionW, ch});
                Place(field,
                      {inner.x + fieldX, y + (rowH - fieldH) / 2, sizes[i].fieldWidth, fieldH});
            } else {
                Place(field, {inner.x, y + (rowH - fieldH) / 2, sizes[i].fieldWidth, fieldH});
            }
            y += rowH + node.spacing;
        }
        // Rows whose field is hidden: their captions go with them.
        for (size_t i = 0; i + 1 < node.children.size(); i += 2)
            if (!shown(node.children[i + 1]))
                node.children[i].rect = Rect{};
        break;
    }
    // These have no children to place; their rect was set at the top.
    case Kind::Leaf:
    case Kind::Stretch:
    case Kind::Spacing:
    case Kind::Empty:
        break;
    }
}

}  // namespace korvex::layout
