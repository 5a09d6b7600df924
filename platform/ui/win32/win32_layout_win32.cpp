// The Win32 view's layout: the tree of boxes, forms and grids of a panel
// from the resource file, measured with the fonts of the window's DPI and
// placed; a window fits its content and never gets smaller than it needs.

#include "win32_extras_win32.h"
#include "win32_view_internal_win32.h"

#include <commctrl.h>

#include <algorithm>
#include <cstdlib>

namespace korvex {
namespace {

using win32::Widen;

// Spacing of the layout at 96 dpi, as the Qt view has it.
constexpr int kRootMargin = 12;
// Pixel counts at 96 dpi; measure scales them with px() each time it runs. At 144 dpi the root
// spacing of 10 becomes 15, and the group margin of 9 becomes 14, since MulDiv rounds 13.5 up.
constexpr int kRootSpacing = 10;
constexpr int kSpacing = 6;
constexpr int kGroupMargin = 9;

// Looks the function up at run time, since older Windows versions lack the per-DPI calls and a
// plain import would keep the program from starting there. The result may be null, so a caller
// tests it and has a fallback ready.
template <typename Fn>
Fn user32Function(const char *name)
{
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    return user32 ? reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(user32, name)))
                  : nullptr;
}

bool fixedPitch(HDC dc, HFONT font)
{
    // The old font goes back into the DC before returning: fontsFor deletes a rejected candidate
    // right after this call, and a font must not be deleted while it is selected.
    HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, old);
    return (tm.tmPitchAndFamily & TMPF_FIXED_PITCH) == 0;  // the bit means variable pitch
}

void moveWindow(HWND hwnd, const layout::Rect &r)
{
    if (!hwnd)
        return;
    RECT now{};
    GetWindowRect(hwnd, &now);
    // GetWindowRect answers in screen coordinates, while the layout's rectangles are in client
    // coordinates of the parent, so both corners are mapped before the comparison. A window
    // already in place is left alone, which spares it a repaint on each relayout.
    MapWindowPoints(HWND_DESKTOP, GetParent(hwnd), reinterpret_cast<POINT *>(&now), 2);
    if (now.left == r.x && now.top == r.y && now.right - now.left == r.width &&
        now.bottom - now.top == r.height)
        return;
    SetWindowPos(hwnd, nullptr, r.x, r.y, std::max(r.width, 0), std::max(r.height, 0),
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

// The kinds whose own label buildForm puts in the caption column. A control of another kind gets
// an empty caption cell there.
bool hasCaption(CtrlKind kind)
{
    return kind == CTRL_LIST || kind == CTRL_STRING || kind == CTRL_NUMERIC || kind == CTRL_SLIDE ||
           kind == CTRL_TEXTBOX;
}

}  // namespace

UINT systemDpi()
{
    using GetDpiForSystemFn = UINT(WINAPI *)();
    // The lookup runs once and a null result is kept as well. Without the function the vertical
    // resolution of the screen DC is used, and 96 if even that is not positive.
    static const auto forSystem = user32Function<GetDpiForSystemFn>("GetDpiForSystem");
    if (forSystem)
        return forSystem();
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

UINT windowDpi(HWND hwnd)
{
    using GetDpiForWindowFn = UINT(WINAPI *)(HWND);
    static const auto forWindow = user32Function<GetDpiForWindowFn>("GetDpiForWindow");
    // 0 stands for no answer, from a missing function, a null window or a handle the system
    // rejects; the system's DPI is used then.
    const UINT dpi = forWindow && hwnd ? forWindow(hwnd) : 0;
    return dpi ? dpi : systemDpi();
}

// Grows a client rectangle to the outer window rectangle, for a window without a menu. The left
// and top edges move too: with a frame of 8 and a caption of 31, {0, 0, 200, 100} becomes {-8,
// -31, 208, 108}, so callers take differences (216 by 139) and not right and bottom.
void adjustForDpi(RECT *rect, DWORD style, DWORD exStyle, UINT dpi)
{
    using AdjustFn = BOOL(WINAPI *)(LPRECT, DWORD, BOOL, DWORD, UINT);
    static const auto adjust = user32Function<AdjustFn>("AdjustWindowRectExForDpi");
    if (!adjust || !adjust(rect, style, FALSE, exStyle, dpi))
        AdjustWindowRectEx(rect, style, FALSE, exStyle);
}

// ---- Fonts and DPI ------------------------------------------------------------------------

const Fonts &Win32View::fontsFor(UINT dpi)
{
    // Fonts are made once per DPI and kept in fonts_, so windows with the same DPI share the
    // handles. Code that gets a font from here must not delete it.
    auto it = fonts_.find(dpi);
    if (it != fonts_.end())
        return it->second;
    NONCLIENTMETRICSW ncm{};
    ncm.cbSize = sizeof ncm;
    using ParametersForDpiFn = BOOL(WINAPI *)(UINT, UINT, PVOID, UINT, UINT);
    static const auto forDpi = user32Function<ParametersForDpiFn>("SystemParametersInfoForDpi");
    // The per-DPI call returns metrics already sized for dpi. The plain call returns them for the
    // system DPI, so the font height is scaled by hand: -12 with a system DPI of 96 becomes -18
    // for 144.
    if (!forDpi || !forDpi(SPI_GETNONCLIENTMETRICS, sizeof ncm, &ncm, 0, dpi)) {
        SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof ncm, &ncm, 0);
        ncm.lfMessageFont.lfHeight = MulDiv(ncm.lfMessageFont.lfHeight, static_cast<int>(dpi),
                                            static_cast<int>(systemDpi()));
    }
    Fonts f;
    f.dpi = dpi;
    f.message = CreateFontIndirectW(&ncm.lfMessageFont);
    LOGFONTW mono = ncm.lfMessageFont;
    mono.lfPitchAndFamily = FIXED_PITCH | FF_MODERN;
    // Creating a font succeeds even when the face is not installed, because GDI substitutes
    // another one. The measured pitch therefore decides whether a candidate is kept, and a
    // rejected one is deleted before the next is tried.
    for (const wchar_t *face : {L"Consolas", L"Courier New", L"Lucida Console", L""}) {
        lstrcpynW(mono.lfFaceName, face, LF_FACESIZE);
        HFONT candidate = CreateFontIndirectW(&mono);
        if (candidate && (fixedPitch(measureDc_, candidate) || face[0] == 0)) {
            f.mono = candidate;
            break;
        }
        if (candidate)
            DeleteObject(candidate);
    }
    HGDIOBJ old = SelectObject(measureDc_, f.message);
    TEXTMETRICW tm{};
    GetTextMetricsW(measureDc_, &tm);
    SIZE x{};
    GetTextExtentPoint32W(measureDc_, L"x", 1, &x);
    SelectObject(measureDc_, old);
    f.height = tm.tmHeight;
    // lineHeight includes the leading the font asks for between lines, while height is the bare
    // character cell. averageX is the width of a lower-case x and is kept at 1 or more.
    f.lineHeight = tm.tmHeight + tm.tmExternalLeading;
    f.averageX = std::max<int>(x.cx, 1);
    return fonts_[dpi] = f;
}

UINT Win32View::dpiOf(int topPanel) const
{
    // A panel that is not in panels_ counts as 96 dpi, so px() then returns its argument
    // unchanged. Pages are looked up through their top panel, whose dpi is the one that counts.
    auto it = panels_.find(topPanel);
    return it == panels_.end() ? 96 : it->second.dpi;
}

const Fonts &Win32View::fontsOf(int topPanel)
{
    return fontsFor(dpiOf(topPanel));
}

int Win32View::px(int topPanel, int pixels96) const
{
    // MulDiv rounds to the nearest pixel: 420 at 120 dpi gives 525, and 6 gives 8 (from 7.5).
    return MulDiv(pixels96, static_cast<int>(dpiOf(topPanel)), 96);
}

SIZE Win32View::textSize(HFONT font, const std::string &utf8, bool prefix) const
{
    const std::wstring text = Widen(utf8);
    HGDIOBJ old = SelectObject(measureDc_, font);
    RECT r{0, 0, 0, 0};
    SIZE size{0, 0};
    if (!text.empty()) {
        // DT_CALCRECT only measures and draws nothing. With prefix set, an ampersand marks a
        // mnemonic and takes no width, so "&Name" measures like "Name"; without it the ampersand
        // is counted as a character.
        DrawTextW(measureDc_, text.c_str(), static_cast<int>(text.size()), &r,
                  DT_CALCRECT | DT_SINGLELINE | (prefix ? 0 : DT_NOPREFIX));
        size = {r.right - r.left, r.bottom - r.top};
    } else {
        TEXTMETRICW tm{};
        GetTextMetricsW(measureDc_, &tm);
        // Empty text has no width but keeps the height of a line, so a caption without text does
        // not collapse to nothing.
        size.cy = tm.tmHeight;
    }
    SelectObject(measureDc_, old);
    return size;
}

int Win32View::textHeight(HFONT font, const std::string &utf8, int width) const
{
    if (utf8.empty())
        return 0;
    const std::wstring text = Widen(utf8);
    HGDIOBJ old = SelectObject(measureDc_, font);
    // The width is the fixed input and the bottom edge is the result, as DrawTextW breaks the text
    // into lines and extends the rectangle downwards. A width of 0 or less is raised to 1, because
    // the layout may ask for very narrow columns.
    RECT r{0, 0, std::max(width, 1), 0};
    DrawTextW(measureDc_, text.c_str(), static_cast<int>(text.size()), &r,
              DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EDITCONTROL);
    SelectObject(measureDc_, old);
    return r.bottom - r.top;
}

// ---- The tree -----------------------------------------------------------------------------------

int Win32View::addItem(PanelWin &pw, LayoutItem item)
{
    // The index returned becomes the id of a layout node, and measure and placeWindows find the
    // item by it. Indices survive the growth of the vector, but erasing or reordering items would
    // connect nodes to the wrong windows.
    pw.items.push_back(std::move(item));
    return static_cast<int>(pw.items.size() - 1);
}

// Reads the state of the panel's controls once, builds the tree, which creates the windows on the
// way, and applies the states in a last pass. That pass comes after the whole tree is built, so
// buildForm has already linked the captions to their controls.
void Win32View::buildContent(PanelWin &pw, const PanelState &state)
{
    std::map<int, ControlState> states;
    for (int number : state.controls) {
        ControlState s;
        if (GetControlState(state.handle, number, &s))
            states.emplace(number, std::move(s));
    }
    std::vector<int> placed;
    layout::Node root;
    root.kind = layout::Node::Kind::Column;
    LayoutItem rootItem;
    rootItem.role = LayoutItem::Group;  // no window: only the margins
    rootItem.control = -1;
    // Must be the first item added: measure recognises the root by id 0 and gives it the wider
    // margins and spacing. The panel's items therefore have to be empty when building starts.
    root.id = addItem(pw, rootItem);
    if (const auto &layout = resourceOf(state.resource).layout)
        root.children.push_back(buildNode(pw, *layout, states, placed, 0));
    // Whatever the layout leaves out is still shown, below the rest.
    for (int number : state.controls)
        if (std::find(placed.begin(), placed.end(), number) == placed.end())
            root.children.push_back(controlLeaf(pw, number, states, placed));
    pw.root = std::move(root);
    for (int number : state.controls) {
        auto it = controls_.find({state.handle, number});
        if (it != controls_.end())
            applyControl(it->second, states[number], ~0u);
    }
}

// Makes the window of a control and its leaf, at most once per control. A number without a state,
// or one already in placed, yields an empty cell, so a control named twice in a layout appears at
// its first place.
layout::Node Win32View::controlLeaf(PanelWin &pw, int number, std::map<int, ControlState> &states,
                                    std::vector<int> &placed)
{
    layout::Node leaf;
    auto s = states.find(number);
    if (s == states.end() || std::find(placed.begin(), placed.end(), number) != placed.end()) {
        leaf.kind = layout::Node::Kind::Empty;
        return leaf;
    }
    placed.push_back(number);
    // The entry is created here by operator[] and filled by buildControl. Its key is the pair of
    // panel handle and control number, so two panels can use the same number.
    ControlWin &cw = controls_[{pw.handle, number}];
    buildControl(pw, cw, s->second);
    LayoutItem item;
    item.role = LayoutItem::Control;
    item.control = number;
    leaf.id = addItem(pw, item);
    return leaf;
}

// Turns one resource node into a layout node; boxes, forms and grids call back here for their
// children with depth + 1. Below 64 levels a branch becomes an empty cell. Controls cut off that
// way never reach placed, so buildContent adds them at the bottom of the panel.
layout::Node Win32View::buildNode(PanelWin &pw, const LayoutNode &node,
                                  std::map<int, ControlState> &states, std::vector<int> &placed,
                                  int depth)
{
    using Type = LayoutNode::Type;
    layout::Node out;
    out.stretch = node.stretch;
    if (depth > 64) {
        out.kind = layout::Node::Kind::Empty;
        return out;
    }
    switch (node.type) {
    case Type::Control:
        out = controlLeaf(pw, node.control, states, placed);
        break;
    case Type::VBox:
    case Type::HBox:
    case Type::Group:
        out = buildBox(pw, node, states, placed, depth);
        break;
    case Type::Form:
        out = buildForm(pw, node, states, placed, depth);
        break;
    case Type::Grid:
        out = buildGrid(pw, node, states, placed, depth);
        break;
    case Type::Empty:
    case Type::Stretch:  // a box's own; nothing in a grid or a form
    case Type::Spacing:
        out.kind = layout::Node::Kind::Empty;
        break;
    }
    // The builders return a new node that replaces out together with the stretch set above, so the
    // stretch is set again.
    out.stretch = node.stretch;
    return out;
}

// A row or column of items, with a group box's frame for a group.
layout::Node Win32View::buildBox(PanelWin &pw, const LayoutNode &node,
                                 std::map<int, ControlState> &states, std::vector<int> &placed,
                                 int depth)
{
    using Type = LayoutNode::Type;
    using Kind = layout::Node::Kind;
    layout::Node out;
    LayoutItem item;
    item.role = LayoutItem::Group;
    item.control = -2;  // a box: no window
    if (node.type == Type::Group) {
        // Negative numbers mark items without a window, and 0 a window that belongs to no control.
        // What makes measure leave room for a frame is the item's hwnd, not this number.
        item.control = 0;
        item.hwnd = createChild(pw, L"BUTTON", node.title, BS_GROUPBOX, pw.nextHelperId++);
    }
    out.kind = node.type == Type::HBox ? Kind::Row : Kind::Column;
    out.id = addItem(pw, item);
    for (const LayoutNode &child : node.items) {
        // Stretch and spacing are handled here because buildNode turns both into empty cells. A
        // stretch needs just its factor and gets no item.
        if (child.type == Type::Stretch) {
            layout::Node stretch;
            stretch.kind = Kind::Stretch;
            stretch.factor = child.factor;
            out.children.push_back(stretch);
        } else if (child.type == Type::Spacing) {
            layout::Node spacing;
            spacing.kind = Kind::Spacing;
            LayoutItem sizeItem;
            sizeItem.role = LayoutItem::Group;
            sizeItem.control = -3;
            // The size travels as text in the item and is converted and scaled in measure, not
            // here, so it follows a change of DPI. A size of 8 is stored as "8" and gives 12
            // pixels at 144 dpi.
            sizeItem.text = std::to_string(child.size);
            spacing.id = addItem(pw, sizeItem);
            out.children.push_back(spacing);
        } else {
            out.children.push_back(buildNode(pw, child, states, placed, depth + 1));
        }
    }
    return out;
}

// Two columns: a caption (a control's own label, a row's label, or none)
// beside each item.
layout::Node Win32View::buildForm(PanelWin &pw, const LayoutNode &node,
                                  std::map<int, ControlState> &states, std::vector<int> &placed,
                                  int depth)
{
    using Type = LayoutNode::Type;
    using Kind = layout::Node::Kind;
    // Children are stored in pairs, caption first and field second, so the third row is children 4
    // and 5. A row without a caption still gets an empty node in front; leaving it out would shift
    // the fields after it into the caption column.
    layout::Node out;
    LayoutItem item;
    item.role = LayoutItem::Group;
    item.control = -2;
    out.kind = Kind::Form;
    out.id = addItem(pw, item);
    for (const LayoutNode &child : node.items) {
        layout::Node caption;
        caption.kind = Kind::Empty;
        if (child.type == Type::Control) {
            auto s = states.find(child.control);
            // A control that was already placed gets no caption, since its field would come out as
            // an empty cell and the label would stand alone.
            const bool captioned =
                s != states.end() && hasCaption(s->second.kind) && !s->second.label.empty() &&
                std::find(placed.begin(), placed.end(), child.control) == placed.end();
            if (captioned) {
                // Made before its control: a mnemonic moves the focus to the next window.
                LayoutItem c;
                c.role = LayoutItem::Caption;
                c.control = child.control;
                c.hwnd = createChild(pw, L"STATIC", DisplayUtf8(s->second.label),
                                     SS_LEFT | SS_NOTIFY, pw.nextHelperId++);
                c.text = DisplayUtf8(s->second.label);
                caption.kind = Kind::Leaf;
                caption.id = addItem(pw, c);
                layout::Node field = controlLeaf(pw, child.control, states, placed);
                // Looked up only now, because controlLeaf is what creates the entry. Registering
                // the caption in controlWindows_ lets controlOf lead from the label's window to
                // its control; destroyPanel removes that registration by the panel handle.
                auto it = controls_.find({pw.handle, child.control});
                if (it != controls_.end()) {
                    it->second.caption = c.hwnd;
                    it->second.captionText = c.text;
                    controlWindows_[c.hwnd] = {pw.handle, child.control};
                }
                out.children.push_back(caption);
                out.children.push_back(field);
                continue;
            }
        } else if (child.label) {
            // This label belongs to a row and not to a control. With control 0, measure looks up
            // no ControlWin, uses the item's own text and keeps the caption visible.
            LayoutItem c;
            c.role = LayoutItem::Caption;
            c.control = 0;
            c.text = *child.label;
            c.hwnd = createChild(pw, L"STATIC", c.text, SS_LEFT | SS_NOTIFY, pw.nextHelperId++);
            caption.kind = Kind::Leaf;
            caption.id = addItem(pw, c);
        }
        out.children.push_back(caption);
        out.children.push_back(buildNode(pw, child, states, placed, depth + 1));
    }
    return out;
}

// Rows of cells, as many columns as the longest row; short rows end in empty cells.
layout::Node Win32View::buildGrid(PanelWin &pw, const LayoutNode &node,
                                  std::map<int, ControlState> &states, std::vector<int> &placed,
                                  int depth)
{
    using Kind = layout::Node::Kind;
    layout::Node out;
    LayoutItem item;
    item.role = LayoutItem::Group;
    item.control = -2;
    out.kind = Kind::Grid;
    out.id = addItem(pw, item);
    // Starting at 1 keeps the column count above 0 for a grid without rows. Cells are stored row
    // by row: rows of 3 and 1 cells give 3 columns and 6 children, and the first cell of the
    // second row is child 3.
    size_t columns = 1;
    for (const auto &row : node.rows)
        columns = std::max(columns, row.size());
    out.columns = static_cast<int>(columns);
    for (const auto &row : node.rows) {
        for (size_t c = 0; c < columns; ++c) {
            if (c < row.size()) {
                out.children.push_back(buildNode(pw, row[c], states, placed, depth + 1));
            } else {
                layout::Node empty;
                empty.kind = Kind::Empty;
                out.children.push_back(empty);
            }
        }
    }
    return out;
}

// ---- Measuring and placing ---------------------------------------------------------------------

void Win32View::measure(PanelWin &pw, layout::Node &node)
{
    using Kind = layout::Node::Kind;
    // Fills in what the layout functions work from: sizes, margins, spacing, hidden flags and
    // height functions. It has to run again after a change of text, visibility or DPI and before
    // MinimumWidth, HeightForWidth or Place is called on the tree.
    const int top = pw.topPanel;
    const Fonts &fonts = fontsOf(top);
    if (node.id >= 0 && node.id < static_cast<int>(pw.items.size())) {
        const LayoutItem &item = pw.items[node.id];
        if (node.kind == Kind::Spacing) {
            node.size = px(top, std::atoi(item.text.c_str()));
        } else if (node.kind != Kind::Leaf) {
            const bool root = node.id == 0;
            node.spacing = px(top, root ? kRootSpacing : kSpacing);
            if (root) {
                const int m = px(top, kRootMargin);
                node.margins = {m, m, m, m};
            } else if (item.role == LayoutItem::Group && item.hwnd) {
                const int m = px(top, kGroupMargin);
                // The top margin holds the group's title: with a font height of 15 at 96 dpi the
                // margins are 9, 21, 9 and 9.
                node.margins = {m, fonts.height + px(top, 6), m, m};
            }
        } else if (item.role == LayoutItem::Caption) {
            const SIZE size = textSize(fonts.message, item.text, true);
            node.minWidth = node.preferredWidth = size.cx + px(top, 2);
            node.preferredHeight = size.cy;
            node.hidden = false;
            if (item.control > 0) {
                auto it = controls_.find({pw.handle, item.control});
                if (it != controls_.end()) {
                    // The caption text is taken from the control, because item.text still holds
                    // the label from when the tree was built. The caption also hides together with
                    // its control, so no label is left beside an empty field.
                    const SIZE own = textSize(fonts.message, it->second.captionText, true);
                    node.minWidth = node.preferredWidth = own.cx + px(top, 2);
                    node.hidden = it->second.appliedVisible == 0;
                }
            }
        } else if (item.role == LayoutItem::Control) {
            auto it = controls_.find({pw.handle, item.control});
            if (it != controls_.end()) {
                ControlWin &cw = it->second;
                node.minWidth = cw.minWidth;
                node.preferredWidth = cw.preferredWidth;
                node.preferredHeight = cw.preferredHeight;
                // Only an applied visibility of 0 hides a control. A timer has nothing to show and
                // takes no room in the layout.
                node.hidden = cw.appliedVisible == 0 || cw.kind == CTRL_TIMER;
                node.growX = cw.kind == CTRL_LIST || cw.kind == CTRL_STRING ||
                             cw.kind == CTRL_SLIDE || cw.kind == CTRL_TEXTBOX ||
                             cw.kind == CTRL_TAB || cw.kind == CTRL_DECORATION ||
                             cw.kind == CTRL_CHART;
                node.growY = cw.kind == CTRL_TEXTBOX || cw.kind == CTRL_TAB ||
                             (cw.document && resourceOf(cw.resource).document);
                // Nodes are measured repeatedly, so a height function from an earlier pass is
                // dropped before the control's present state decides on a new one.
                node.heightForWidth = nullptr;
                if (cw.wraps) {
                    // The text is copied into the function, which outlives this call and is used
                    // by later layout passes. It keeps the old text until the next measure.
                    const std::string text = cw.text;
                    HFONT font = fonts.message;
                    node.heightForWidth = [this, text, font](int width) {
                        return textHeight(font, text, width);
                    };
                } else if (cw.kind == CTRL_TAB && cw.hwnd) {
                    // Finds the space taken by the tabs and borders by passing a trial rectangle
                    // through the control. If 1000 by 1000 comes back as 992 by 970, the insets
                    // are 8 and 30.
                    RECT r{0, 0, 1000, 1000};
                    SendMessageW(cw.hwnd, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&r));
                    const int insetX = 1000 - (r.right - r.left);
                    const int insetY = 1000 - (r.bottom - r.top);
                    int minW = 0, prefW = 0;
                    for (int page : cw.pages) {
                        auto p = panels_.find(page);
                        if (p == panels_.end())
                            continue;
                        // A page has a tree of its own, which must be measured before its widths
                        // are asked for. Hidden pages count too: the tab control is sized for the
                        // largest one, so choosing another tab needs no new layout.
                        measure(p->second, p->second.root);
                        minW = std::max(minW, layout::MinimumWidth(p->second.root));
                        prefW = std::max(prefW, layout::PreferredWidth(p->second.root));
                    }
                    node.minWidth = minW + insetX;
                    node.preferredWidth = prefW + insetX;
                    const std::vector<int> pages = cw.pages;
                    // The function keeps page handles instead of pointers and looks them up at
                    // each call, so a page discarded in the meantime is skipped. The width passed
                    // in is the tab control's, hence the inset is taken off before the page is
                    // asked.
                    node.heightForWidth = [this, pages, insetX, insetY](int width) {
                        int height = 0;
                        for (int page : pages) {
                            auto p = panels_.find(page);
                            if (p != panels_.end())
                                height = std::max(
                                    height, layout::HeightForWidth(p->second.root, width - insetX));
                        }
                        return height + insetY;
                    };
                }
            }
        }
    }
    for (layout::Node &child : node.children)
        measure(pw, child);
}

// Moves the windows to the rectangles that layout::Place left in the nodes, so it must run after
// it. Hidden controls keep their old place. Captions are shown or hidden here, without activating
// them, from the flag set in measure.
void Win32View::placeWindows(PanelWin &pw, layout::Node &node)
{
    if (node.id >= 0 && node.id < static_cast<int>(pw.items.size())) {
        const LayoutItem &item = pw.items[node.id];
        if (item.role == LayoutItem::Control && node.kind == layout::Node::Kind::Leaf) {
            auto it = controls_.find({pw.handle, item.control});
            if (it != controls_.end() && !node.hidden)
                placeControl(it->second, node.rect);
        } else if (item.hwnd) {
            if (item.role == LayoutItem::Caption)
                ShowWindow(item.hwnd, node.hidden ? SW_HIDE : SW_SHOWNA);
            moveWindow(item.hwnd, node.rect);
        }
    }
    for (layout::Node &child : node.children)
        placeWindows(pw, child);
}

void Win32View::relayout(int topPanel, bool fitWindow)
{
    auto it = panels_.find(topPanel);
    // Pages are not laid out by themselves; they are measured as part of the tab control in their
    // top panel's tree.
    if (it == panels_.end() || it->second.isPage || !it->second.hwnd)
        return;
    // The window's own resize below comes back as WM_SIZE: laid out here.
    if (inRelayout_)
        return;
    // The flag is shared by the whole view, so the code from here on must reach the reset at the
    // end. A return in between would block later layouts of every panel.
    inRelayout_ = true;
    PanelWin &pw = it->second;
    measure(pw, pw.root);
    const int minW = layout::MinimumWidth(pw.root);
    RECT client{};
    GetClientRect(pw.hwnd, &client);
    int w = client.right, h = client.bottom;
    const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(pw.hwnd, GWL_STYLE));
    const DWORD exStyle = static_cast<DWORD>(GetWindowLongPtrW(pw.hwnd, GWL_EXSTYLE));
    bool resize = false;
    if (fitWindow) {
        PanelState state;
        GetPanelState(topPanel, &state);
        const ResourceEntry &resource = resourceOf(state.resource);
        // A size from the resource is in 96 dpi pixels and the minimum width overrides it: 300 at
        // 144 dpi is 450, but becomes 480 if the content needs that. Without a height in the
        // resource, h starts at 0 and is raised to the content's height below.
        w = resource.width > 0 ? px(topPanel, resource.width) : layout::PreferredWidth(pw.root);
        w = std::max(w, minW);
        h = resource.height > 0 ? px(topPanel, resource.height) : 0;
        resize = true;
    }
    if (w < minW) {
        w = minW;
        resize = true;
    }
    // Text that wraps needs more lines in a narrower window: the least
    // height follows the width, so that nothing is cut below.
    const int minH = layout::HeightForWidth(pw.root, w);
    if (h < minH) {
        h = minH;
        resize = true;
    }
    // Kept for WM_GETMINMAXINFO, which stops the user from dragging the window smaller. The
    // minimum height holds for the present width and is renewed by each relayout.
    pw.minClientWidth = minW;
    pw.minClientHeight = minH;
    if (resize) {
        RECT r{0, 0, w, h};
        adjustForDpi(&r, style, exStyle, pw.dpi);
        SetWindowPos(pw.hwnd, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        // The system may grant another size than the one asked for. The larger value is used: a
        // wider client area is filled, and in a smaller one the content keeps the size it needs
        // and runs past the edge.
        GetClientRect(pw.hwnd, &client);
        w = std::max<int>(client.right, w);
        h = std::max<int>(client.bottom, h);
    }
    layout::Place(pw.root, {0, 0, w, h});
    placeWindows(pw, pw.root);
    inRelayout_ = false;
}

// Moves a window to a new DPI. The value is stored first, as px() and measure read it; then the
// fonts and control states are renewed, and the layout comes last because it depends on the sizes
// these produce.
void Win32View::dpiChanged(int topPanel, UINT dpi, const RECT *suggested)
{
    auto it = panels_.find(topPanel);
    if (it == panels_.end())
        return;
    it->second.dpi = dpi;
    const Fonts &fonts = fontsFor(dpi);
    if (it->second.tooltip)
        SendMessageW(it->second.tooltip, TTM_SETMAXTIPWIDTH, 0, px(topPanel, 420));
    // Pages share the top panel's DPI and are covered through topPanel. The items with a window
    // are captions and group frames; the controls get their fonts from setFonts below.
    for (auto &p : panels_) {
        if (p.second.topPanel != topPanel)
            continue;
        for (const LayoutItem &item : p.second.items)
            if (item.hwnd)
                SendMessageW(item.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(fonts.message), TRUE);
    }
    // While this is set, the WM_VSCROLL handler in panelProc commits no numeric value, so
    // refreshing the controls is not taken for input.
    applying_ = true;
    for (auto &c : controls_) {
        if (c.second.topPanel != topPanel)
            continue;
        setFonts(c.second);
        ControlState s;
        if (!GetControlState(c.first.first, c.first.second, &s))
            continue;
        c.second.haveText = false;  // documents are laid out again in the new size
        c.second.haveLabel = false;
        applyControl(c.second, s, CHANGED_ATTRIBUTES | CHANGED_VALUE);
    }
    applying_ = false;
    if (suggested)
        SetWindowPos(it->second.hwnd, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
    // Needed even after the move above, which sends no WM_SIZE if the size stays the same and is
    // skipped altogether without a suggested rectangle.
    relayout(topPanel, false);
}

}  // namespace korvex
