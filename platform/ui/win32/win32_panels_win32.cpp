// The Win32 view's windows: a top-level window per panel and a page window
// per tab page, their layout from the resource file, fonts and DPI, and the
// window procedure that turns the controls' notifications into input.

#include "win32_extras_win32.h"
#include "win32_view_internal_win32.h"

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdlib>

namespace korvex {
namespace {

using win32::Widen;

// Spacing of the layout at 96 dpi, as the Qt view has it.
constexpr int kRootMargin = 12;
constexpr int kRootSpacing = 10;
constexpr int kSpacing = 6;
constexpr int kGroupMargin = 9;

template <typename Fn>
Fn user32Function(const char *name)
{
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    return user32 ? reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(user32, name)))
                  : nullptr;
}

UINT systemDpi()
{
    using GetDpiForSystemFn = UINT(WINAPI *)();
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
    const UINT dpi = forWindow && hwnd ? forWindow(hwnd) : 0;
    return dpi ? dpi : systemDpi();
}

void adjustForDpi(RECT *rect, DWORD style, DWORD exStyle, UINT dpi)
{
    using AdjustFn = BOOL(WINAPI *)(LPRECT, DWORD, BOOL, DWORD, UINT);
    static const auto adjust = user32Function<AdjustFn>("AdjustWindowRectExForDpi");
    if (!adjust || !adjust(rect, style, FALSE, exStyle, dpi))
        AdjustWindowRectEx(rect, style, FALSE, exStyle);
}

bool fixedPitch(HDC dc, HFONT font)
{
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
    MapWindowPoints(HWND_DESKTOP, GetParent(hwnd), reinterpret_cast<POINT *>(&now), 2);
    if (now.left == r.x && now.top == r.y && now.right - now.left == r.width &&
        now.bottom - now.top == r.height)
        return;
    SetWindowPos(hwnd, nullptr, r.x, r.y, std::max(r.width, 0), std::max(r.height, 0),
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

bool hasCaption(CtrlKind kind)
{
    return kind == CTRL_LIST || kind == CTRL_STRING || kind == CTRL_NUMERIC || kind == CTRL_SLIDE ||
           kind == CTRL_TEXTBOX;
}

}  // namespace

// ---- Fonts and DPI ------------------------------------------------------------------------

const Fonts &Win32View::fontsFor(UINT dpi)
{
    auto it = fonts_.find(dpi);
    if (it != fonts_.end())
        return it->second;
    NONCLIENTMETRICSW ncm{};
    ncm.cbSize = sizeof ncm;
    using ParametersForDpiFn = BOOL(WINAPI *)(UINT, UINT, PVOID, UINT, UINT);
    static const auto forDpi = user32Function<ParametersForDpiFn>("SystemParametersInfoForDpi");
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
    f.lineHeight = tm.tmHeight + tm.tmExternalLeading;
    f.averageX = std::max<int>(x.cx, 1);
    return fonts_[dpi] = f;
}

UINT Win32View::dpiOf(int topPanel) const
{
    auto it = panels_.find(topPanel);
    return it == panels_.end() ? 96 : it->second.dpi;
}

const Fonts &Win32View::fontsOf(int topPanel)
{
    return fontsFor(dpiOf(topPanel));
}

int Win32View::px(int topPanel, int pixels96) const
{
    return MulDiv(pixels96, static_cast<int>(dpiOf(topPanel)), 96);
}

SIZE Win32View::textSize(HFONT font, const std::string &utf8, bool prefix) const
{
    const std::wstring text = Widen(utf8);
    HGDIOBJ old = SelectObject(measureDc_, font);
    RECT r{0, 0, 0, 0};
    SIZE size{0, 0};
    if (!text.empty()) {
        DrawTextW(measureDc_, text.c_str(), static_cast<int>(text.size()), &r,
                  DT_CALCRECT | DT_SINGLELINE | (prefix ? 0 : DT_NOPREFIX));
        size = {r.right - r.left, r.bottom - r.top};
    } else {
        TEXTMETRICW tm{};
        GetTextMetricsW(measureDc_, &tm);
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
    RECT r{0, 0, std::max(width, 1), 0};
    DrawTextW(measureDc_, text.c_str(), static_cast<int>(text.size()), &r,
              DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EDITCONTROL);
    SelectObject(measureDc_, old);
    return r.bottom - r.top;
}

// ---- Panels ------------------------------------------------------------------------------------

PanelWin *Win32View::panelOf(HWND hwnd)
{
    if (!hwnd)
        return nullptr;
    for (auto &p : panels_)
        if (p.second.hwnd == hwnd)
            return &p.second;
    return nullptr;
}

ControlWin *Win32View::controlOf(HWND hwnd)
{
    auto it = controlWindows_.find(hwnd);
    if (it == controlWindows_.end())
        return nullptr;
    auto c = controls_.find(it->second);
    return c == controls_.end() ? nullptr : &c->second;
}

ControlWin *Win32View::controlById(HWND parent, int id)
{
    PanelWin *pw = panelOf(parent);
    if (!pw)
        return nullptr;
    auto it = controls_.find({pw->handle, id});
    return it == controls_.end() ? nullptr : &it->second;
}

void Win32View::applyPanelEvent(int panel, unsigned what)
{
    if (what & CHANGED_PANEL_DISCARDED)
        destroyPanel(panel);
    if (what & CHANGED_PANEL_LOADED)
        buildPanel(panel);
    if (what & (CHANGED_PANEL_SHOWN | CHANGED_PANEL_HIDDEN))
        applyVisibility(panel, what);
}

void Win32View::buildPanel(int panel)
{
    PanelState state;
    if (panels_.count(panel) || !GetPanelState(panel, &state) || state.isTabPage)
        return;
    if (!firstPanel_)
        firstPanel_ = panel;
    PanelWin &pw = panels_[panel];
    pw.handle = panel;
    pw.topPanel = panel;
    pw.dpi = systemDpi();
    // Not WS_CLIPCHILDREN: a group box draws only its frame and title, so the
    // panel must paint the background under it.
    const DWORD style = WS_OVERLAPPEDWINDOW;
    pw.hwnd = CreateWindowExW(WS_EX_CONTROLPARENT, L"KorvexPanel",
                              Widen(DisplayUtf8(state.title)).c_str(), style, CW_USEDEFAULT,
                              CW_USEDEFAULT, 200, 100, nullptr, nullptr, instance_, nullptr);
    if (!pw.hwnd) {
        panels_.erase(panel);
        return;
    }
    pw.dpi = windowDpi(pw.hwnd);
    pw.tooltip =
        CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                        WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, pw.hwnd, nullptr, instance_, nullptr);
    if (pw.tooltip) {
        SendMessageW(pw.tooltip, TTM_SETMAXTIPWIDTH, 0, px(panel, 420));
        SendMessageW(pw.tooltip, TTM_SETDELAYTIME, TTDT_AUTOPOP, 30000);
    }
    buildContent(pw, state);
    relayout(panel, true);
    if (state.visible)
        applyVisibility(panel, CHANGED_PANEL_SHOWN);
}

int Win32View::addItem(PanelWin &pw, LayoutItem item)
{
    pw.items.push_back(std::move(item));
    return static_cast<int>(pw.items.size() - 1);
}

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
    ControlWin &cw = controls_[{pw.handle, number}];
    buildControl(pw, cw, s->second);
    LayoutItem item;
    item.role = LayoutItem::Control;
    item.control = number;
    leaf.id = addItem(pw, item);
    return leaf;
}

layout::Node Win32View::buildNode(PanelWin &pw, const LayoutNode &node,
                                  std::map<int, ControlState> &states, std::vector<int> &placed,
                                  int depth)
{
    using Type = LayoutNode::Type;
    using Kind = layout::Node::Kind;
    layout::Node out;
    out.stretch = node.stretch;
    if (depth > 64) {
        out.kind = Kind::Empty;
        return out;
    }
    switch (node.type) {
    case Type::Control:
        out = controlLeaf(pw, node.control, states, placed);
        out.stretch = node.stretch;
        return out;
    case Type::VBox:
    case Type::HBox:
    case Type::Group: {
        LayoutItem item;
        item.role = LayoutItem::Group;
        item.control = -2;  // a box: no window
        if (node.type == Type::Group) {
            item.control = 0;
            item.hwnd = createChild(pw, L"BUTTON", node.title, BS_GROUPBOX, pw.nextHelperId++);
        }
        out.kind = node.type == Type::HBox ? Kind::Row : Kind::Column;
        out.id = addItem(pw, item);
        for (const LayoutNode &child : node.items) {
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
                sizeItem.text = std::to_string(child.size);
                spacing.id = addItem(pw, sizeItem);
                out.children.push_back(spacing);
            } else {
                out.children.push_back(buildNode(pw, child, states, placed, depth + 1));
            }
        }
        return out;
    }
    case Type::Form: {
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
    case Type::Grid: {
        LayoutItem item;
        item.role = LayoutItem::Group;
        item.control = -2;
        out.kind = Kind::Grid;
        out.id = addItem(pw, item);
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
    case Type::Empty:
    case Type::Stretch:  // a box's own; nothing in a grid or a form
    case Type::Spacing:
        break;
    }
    out.kind = Kind::Empty;
    return out;
}

void Win32View::destroyPanel(int panel)
{
    if (panel == firstPanel_)
        firstPanel_ = 0;  // the next panel made is the main window
    std::vector<int> pending{panel};
    std::vector<int> gone;
    while (!pending.empty()) {
        const int h = pending.back();
        pending.pop_back();
        auto it = panels_.find(h);
        if (it == panels_.end())
            continue;
        gone.push_back(h);
        pending.insert(pending.end(), it->second.pages.begin(), it->second.pages.end());
    }
    HWND window = nullptr;
    for (int h : gone) {
        for (auto it = controls_.begin(); it != controls_.end();) {
            if (it->first.first == h) {
                if (it->second.timerId) {
                    KillTimer(messageWindow_, it->second.timerId);
                    timers_.erase(it->second.timerId);
                }
                it = controls_.erase(it);
            } else {
                ++it;
            }
        }
        auto p = panels_.find(h);
        if (h == panel && !p->second.isPage)
            window = p->second.hwnd;
        panels_.erase(p);
    }
    for (auto it = controlWindows_.begin(); it != controlWindows_.end();) {
        if (std::find(gone.begin(), gone.end(), it->second.first) != gone.end())
            it = controlWindows_.erase(it);
        else
            ++it;
    }
    if (window) {
        // The discard may come from a handler inside one of this window's
        // notifications: hidden now, destroyed when the loop is back.
        ShowWindow(window, SW_HIDE);
        if (!PostMessageW(window, kDestroyLaterMessage, 0, 0))
            DestroyWindow(window);
        if (loopEnded_)
            DestroyWindow(window);
    }
}

void Win32View::applyVisibility(int panel, unsigned what)
{
    auto it = panels_.find(panel);
    if (it == panels_.end() || it->second.isPage || !it->second.hwnd)
        return;
    PanelState state;
    const bool visible =
        GetPanelState(panel, &state) ? state.visible : (what & CHANGED_PANEL_SHOWN) != 0;
    HWND w = it->second.hwnd;
    if (visible) {
        if (!IsWindowVisible(w))
            ShowWindow(w, SW_SHOW);
        if (what & CHANGED_PANEL_SHOWN) {
            SetForegroundWindow(w);
            BringWindowToTop(w);
        }
    } else if (IsWindowVisible(w)) {
        ShowWindow(w, SW_HIDE);
    }
}

void Win32View::closePanelWindow(int panel)
{
    if (!DispatchPanelEvent(panel, EVENT_CLOSE))
        HidePanel(panel);
}

// ---- Layout
// --------------------------------------------------------------------------------------

void Win32View::measure(PanelWin &pw, layout::Node &node)
{
    using Kind = layout::Node::Kind;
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
                node.hidden = cw.appliedVisible == 0 || cw.kind == CTRL_TIMER;
                node.growX = cw.kind == CTRL_LIST || cw.kind == CTRL_STRING ||
                             cw.kind == CTRL_SLIDE || cw.kind == CTRL_TEXTBOX ||
                             cw.kind == CTRL_TAB || cw.kind == CTRL_DECORATION ||
                             cw.kind == CTRL_CHART;
                node.growY = cw.kind == CTRL_TEXTBOX || cw.kind == CTRL_TAB ||
                             (cw.document && resourceOf(cw.resource).document);
                node.heightForWidth = nullptr;
                if (cw.wraps) {
                    const std::string text = cw.text;
                    HFONT font = fonts.message;
                    node.heightForWidth = [this, text, font](int width) {
                        return textHeight(font, text, width);
                    };
                } else if (cw.kind == CTRL_TAB && cw.hwnd) {
                    RECT r{0, 0, 1000, 1000};
                    SendMessageW(cw.hwnd, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&r));
                    const int insetX = 1000 - (r.right - r.left);
                    const int insetY = 1000 - (r.bottom - r.top);
                    int minW = 0, prefW = 0;
                    for (int page : cw.pages) {
                        auto p = panels_.find(page);
                        if (p == panels_.end())
                            continue;
                        measure(p->second, p->second.root);
                        minW = std::max(minW, layout::MinimumWidth(p->second.root));
                        prefW = std::max(prefW, layout::PreferredWidth(p->second.root));
                    }
                    node.minWidth = minW + insetX;
                    node.preferredWidth = prefW + insetX;
                    const std::vector<int> pages = cw.pages;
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
    if (it == panels_.end() || it->second.isPage || !it->second.hwnd)
        return;
    // The window's own resize below comes back as WM_SIZE: laid out here.
    if (inRelayout_)
        return;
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
    pw.minClientWidth = minW;
    pw.minClientHeight = minH;
    if (resize) {
        RECT r{0, 0, w, h};
        adjustForDpi(&r, style, exStyle, pw.dpi);
        SetWindowPos(pw.hwnd, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        GetClientRect(pw.hwnd, &client);
        w = std::max<int>(client.right, w);
        h = std::max<int>(client.bottom, h);
    }
    layout::Place(pw.root, {0, 0, w, h});
    placeWindows(pw, pw.root);
    inRelayout_ = false;
}

void Win32View::selectPage(int tabPanel, int tabControl, int index)
{
    auto it = controls_.find({tabPanel, tabControl});
    if (it == controls_.end() || !it->second.hwnd)
        return;
    ControlWin &cw = it->second;
    if (SendMessageW(cw.hwnd, TCM_GETCURSEL, 0, 0) != index)
        SendMessageW(cw.hwnd, TCM_SETCURSEL, static_cast<WPARAM>(index), 0);
    HWND shownPage = nullptr;
    for (size_t i = 0; i < cw.pages.size(); ++i) {
        auto p = panels_.find(cw.pages[i]);
        if (p == panels_.end())
            continue;
        if (static_cast<int>(i) == index)
            shownPage = p->second.hwnd;
        else
            ShowWindow(p->second.hwnd, SW_HIDE);
    }
    if (shownPage) {
        ShowWindow(shownPage, SW_SHOWNA);
        HWND focus = GetFocus();
        // Focus left on a page that is now hidden goes to the tab control.
        if (focus && !IsWindowVisible(focus))
            SetFocus(cw.hwnd);
    }
}

void Win32View::dpiChanged(int topPanel, UINT dpi, const RECT *suggested)
{
    auto it = panels_.find(topPanel);
    if (it == panels_.end())
        return;
    it->second.dpi = dpi;
    const Fonts &fonts = fontsFor(dpi);
    if (it->second.tooltip)
        SendMessageW(it->second.tooltip, TTM_SETMAXTIPWIDTH, 0, px(topPanel, 420));
    for (auto &p : panels_) {
        if (p.second.topPanel != topPanel)
            continue;
        for (const LayoutItem &item : p.second.items)
            if (item.hwnd)
                SendMessageW(item.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(fonts.message), TRUE);
    }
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
    relayout(topPanel, false);
}

// ---- Tooltips
// ------------------------------------------------------------------------------------

void Win32View::setTooltip(ControlWin &cw, HWND window, const std::string &text)
{
    auto top = panels_.find(cw.topPanel);
    if (!window || top == panels_.end() || !top->second.tooltip)
        return;
    HWND tooltip = top->second.tooltip;
    const std::wstring wide = Widen(text);
    TOOLINFOW ti{};
    ti.cbSize = sizeof ti;
    ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    ti.hwnd = GetParent(window);
    ti.uId = reinterpret_cast<UINT_PTR>(window);
    ti.lpszText = const_cast<wchar_t *>(wide.c_str());
    // A dimmed window takes no mouse input: its parent does, and a second
    // tool over the control's place on the parent shows the same tip.
    TOOLINFOW place = ti;
    place.uFlags = TTF_SUBCLASS;
    if (window == cw.hwnd && !cw.dimmedTipId)
        cw.dimmedTipId = nextTipId_++;
    place.uId = cw.dimmedTipId;
    const bool withPlace = window == cw.hwnd;
    if (text.empty()) {
        SendMessageW(tooltip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
        if (withPlace)
            SendMessageW(tooltip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&place));
        return;
    }
    for (TOOLINFOW *tool : {&ti, withPlace ? &place : nullptr}) {
        if (!tool)
            continue;
        TOOLINFOW probe = *tool;
        probe.lpszText = nullptr;
        if (SendMessageW(tooltip, TTM_GETTOOLINFOW, 0, reinterpret_cast<LPARAM>(&probe))) {
            SendMessageW(tooltip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(tool));
        } else {
            if (tool == &place) {
                GetWindowRect(window, &place.rect);
                MapWindowPoints(HWND_DESKTOP, place.hwnd, reinterpret_cast<POINT *>(&place.rect),
                                2);
            }
            SendMessageW(tooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(tool));
        }
    }
}

void Win32View::placeDimmedTooltip(ControlWin &cw)
{
    auto top = panels_.find(cw.topPanel);
    if (!cw.hwnd || !cw.dimmedTipId || top == panels_.end() || !top->second.tooltip)
        return;
    TOOLINFOW place{};
    place.cbSize = sizeof place;
    place.hwnd = GetParent(cw.hwnd);
    place.uId = cw.dimmedTipId;
    GetWindowRect(cw.hwnd, &place.rect);
    MapWindowPoints(HWND_DESKTOP, place.hwnd, reinterpret_cast<POINT *>(&place.rect), 2);
    SendMessageW(top->second.tooltip, TTM_NEWTOOLRECTW, 0, reinterpret_cast<LPARAM>(&place));
}

// ---- The window procedure of panels and pages ---------------------------------------------------

LRESULT Win32View::panelProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    PanelWin *pw = panelOf(hwnd);
    if (message == kDestroyLaterMessage) {
        if (!pw)
            DestroyWindow(hwnd);  // a discarded panel's window
        return 0;
    }
    if (!pw)
        return DefWindowProcW(hwnd, message, wParam, lParam);
    const int handle = pw->handle;
    switch (message) {
    case WM_CLOSE:
        closePanelWindow(handle);
        return 0;
    case WM_COMMAND:
        onCommand(hwnd, LOWORD(wParam), HIWORD(wParam), reinterpret_cast<HWND>(lParam));
        return 0;
    case WM_NOTIFY:
        onNotify(hwnd, reinterpret_cast<NMHDR *>(lParam));
        return 0;
    case WM_VSCROLL:
        if (lParam) {
            ControlWin *cw = controlOf(reinterpret_cast<HWND>(lParam));
            if (cw && cw->kind == CTRL_NUMERIC && !applying_ &&
                (LOWORD(wParam) == SB_THUMBPOSITION || LOWORD(wParam) == SB_ENDSCROLL)) {
                const Key key{cw->panel, cw->number};
                commitNumeric(key.first, key.second);
            }
            return 0;
        }
        break;
    case WM_DRAWITEM:
        drawItem(reinterpret_cast<DRAWITEMSTRUCT *>(lParam));
        return TRUE;
    case WM_CTLCOLORSTATIC: {
        // The log reads as text, on the window colour, though it is read-only.
        ControlWin *cw = controlOf(reinterpret_cast<HWND>(lParam));
        if (cw && cw->kind == CTRL_TEXTBOX) {
            HDC dc = reinterpret_cast<HDC>(wParam);
            SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
            SetBkColor(dc, GetSysColor(COLOR_WINDOW));
            return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
        }
        break;
    }
    case WM_SIZE:
        if (!pw->isPage && wParam != SIZE_MINIMIZED) {
            relayout(handle, false);
        }
        return 0;
    case WM_GETMINMAXINFO:
        if (!pw->isPage && pw->minClientWidth > 0) {
            RECT r{0, 0, pw->minClientWidth, pw->minClientHeight};
            adjustForDpi(&r, static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)),
                         static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)), pw->dpi);
            auto *info = reinterpret_cast<MINMAXINFO *>(lParam);
            info->ptMinTrackSize.x = r.right - r.left;
            info->ptMinTrackSize.y = r.bottom - r.top;
            return 0;
        }
        break;
    case 0x02E0: {  // WM_DPICHANGED
        if (!pw->isPage)
            dpiChanged(handle, HIWORD(wParam), reinterpret_cast<const RECT *>(lParam));
        return 0;
    }
    case WM_ACTIVATE:
        if (!pw->isPage) {
            if (LOWORD(wParam) == WA_INACTIVE) {
                HWND focus = GetFocus();
                if (focus && IsChild(hwnd, focus))
                    pw->lastFocus = focus;
            } else {
                HWND focus = pw->lastFocus;
                if (!focus || !IsWindow(focus) || !IsWindowVisible(focus) ||
                    !IsWindowEnabled(focus))
                    focus = GetNextDlgTabItem(hwnd, nullptr, FALSE);
                if (focus)
                    SetFocus(focus);
            }
            return 0;
        }
        break;
    default:
        break;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace korvex
