// The layout of a panel from its entry in the resource file: boxes, groups,
// forms and grids holding the panel's controls, and tab controls whose pages
// are laid out the same way.

#include "qt_view_internal.h"
#include "resource_file.h"

#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QTabWidget>
#include <QVBoxLayout>

namespace korvex {
namespace {

// Picks the kinds whose label addToForm() puts in a QLabel of its own, in the form's left column.
// A control of another kind gets a row without a separate caption.
bool hasCaption(CtrlKind kind)
{
    return kind == CTRL_LIST || kind == CTRL_STRING || kind == CTRL_NUMERIC || kind == CTRL_SLIDE ||
           kind == CTRL_TEXTBOX;
}

}  // namespace

// Works in passes over one BuildContext: read the control states, build the widgets, apply the
// states to them, then chain the tab order. buildTab() calls this again for each page; the context
// is local, so a page and its parent panel may use the same control numbers.
void QtView::buildContent(QWidget *container, const PanelState &state)
{
    BuildContext ctx;
    ctx.panel = state.handle;
    ctx.container = container;
    for (int number : state.controls) {
        ControlState s;
        // A control whose state cannot be read stays out of ctx.states, and buildNode() then gives
        // it no widget.
        if (GetControlState(state.handle, number, &s))
            ctx.states.emplace(number, std::move(s));
    }
    auto *root = new QVBoxLayout(container);
    root->setContentsMargins(12, 12, 12, 12);
    root->setSpacing(10);
    // With no layout in the resource, nothing is placed here and the loop below stacks all the
    // controls in the order of state.controls.
    if (const auto &layout = resourceOf(state.resource).layout)
        addToBox(root, *layout, container, ctx);
    // Whatever the layout leaves out is still shown, below the rest.
    for (int number : state.controls) {
        // buildNode() fills ctx.placed at any depth, so a control inside a group or a grid cell is
        // not added a second time here.
        if (!ctx.placed.count(number)) {
            LayoutNode node;
            node.type = LayoutNode::Type::Control;
            node.control = number;
            addToBox(root, node, container, ctx);
        }
    }

    // Runs once the whole tree stands, so the captions that addToForm() stores in controls_ are
    // there too when the states are applied.
    for (int number : state.controls) {
        auto it = controls_.find({state.handle, number});
        if (it != controls_.end())
            applyControl(it->second, ctx.states[number], kEverything);
    }
    // Tab order follows the layout: each parent's widgets were created in
    // layout order, and the search walks them depth first.
    QWidget *previous = nullptr;
    // The search is recursive by default, so it also reaches widgets inside group boxes and tab
    // pages.
    const QList<QWidget *> focusable = container->findChildren<QWidget *>();
    for (QWidget *w : focusable) {
        // The policy is a set of bits: Qt::StrongFocus (11) contains Qt::TabFocus (1) and passes,
        // Qt::ClickFocus (2) does not. A widget with a focus proxy hands its focus on, so it is
        // left out of the chain.
        if (!(w->focusPolicy() & Qt::TabFocus) || w->focusProxy())
            continue;
        // setTabOrder() can only link widgets of the same window, and a descendant may be a window
        // of its own.
        if (previous && previous->window() == w->window())
            QWidget::setTabOrder(previous, w);
        previous = w;
    }
}

// Stretch and spacing are handled here because they are calls on the box, not items. For other
// nodes buildNode() may return neither widget nor layout, and then the box stays as it is, with no
// gap.
void QtView::addToBox(QBoxLayout *box, const LayoutNode &node, QWidget *parent, BuildContext &ctx)
{
    if (node.type == LayoutNode::Type::Stretch) {
        box->addStretch(node.factor);
        return;
    }
    if (node.type == LayoutNode::Type::Spacing) {
        box->addSpacing(node.size);
        return;
    }
    const Item item = buildNode(node, parent, ctx);
    if (item.widget)
        box->addWidget(item.widget, node.stretch);
    else if (item.layout)
        box->addLayout(item.layout, node.stretch);
}

// A control takes its caption from its own label, any other node from node.label. Without a
// caption the row spans both columns of the form.
void QtView::addToForm(QFormLayout *form, const LayoutNode &node, QWidget *parent,
                       BuildContext &ctx)
{
    if (node.type == LayoutNode::Type::Control) {
        auto s = ctx.states.find(node.control);
        const Item item = buildNode(node, parent, ctx);
        // Empty when the control has no state or was already placed; the return avoids a caption
        // with nothing beside it.
        if (!item.widget)
            return;
        if (s != ctx.states.end() && hasCaption(s->second.kind) && !s->second.label.empty()) {
            auto *caption = new QLabel(displayText(s->second.label), parent);
            // A buddy receives the focus when the caption's mnemonic key is pressed.
            caption->setBuddy(item.widget);
            // Stored under the key that buildContent() looks up later, so applyControl() gets the
            // caption together with the widget.
            controls_[{ctx.panel, node.control}].caption = caption;
            form->addRow(caption, item.widget);
        } else {
            form->addRow(item.widget);
        }
        return;
    }
    const Item item = buildNode(node, parent, ctx);
    if (!item.widget && !item.layout)
        return;
    if (node.label) {
        auto *caption = new QLabel(QString::fromStdString(*node.label), parent);
        if (node.buddy) {
            // The row's content has been built by now, but a buddy that comes later in the layout
            // has no widget yet, and the caption then stays without one. The key uses ctx.panel,
            // so the buddy must be on the same panel.
            auto it = controls_.find({ctx.panel, *node.buddy});
            if (it != controls_.end() && it->second.widget)
                caption->setBuddy(it->second.widget);
        }
        if (item.widget)
            form->addRow(caption, item.widget);
        else
            form->addRow(caption, item.layout);
    } else if (item.widget) {
        form->addRow(item.widget);
    } else {
        form->addRow(item.layout);
    }
}

// Returns a widget, a layout or neither, and calls itself through addToBox() and addToForm() for
// nested nodes. A layout is created without a parent; the caller hands it over by adding it to its
// own layout. Widgets within boxes, forms and grids get the `parent` passed in, and only a group
// becomes a new parent.
QtView::Item QtView::buildNode(const LayoutNode &node, QWidget *parent, BuildContext &ctx)
{
    Item item;
    switch (node.type) {
    case LayoutNode::Type::Control: {
        auto s = ctx.states.find(node.control);
        // A control is built at most once: a second mention in the layout yields an empty item.
        if (s == ctx.states.end() || ctx.placed.count(node.control))
            return item;
        ctx.placed.insert(node.control);
        item.widget = buildControl(s->second, parent, ctx);
        break;
    }
    case LayoutNode::Type::VBox:
    case LayoutNode::Type::HBox: {
        auto *box = new QBoxLayout(node.type == LayoutNode::Type::VBox ? QBoxLayout::TopToBottom
                                                                       : QBoxLayout::LeftToRight);
        for (const LayoutNode &child : node.items)
            addToBox(box, child, parent, ctx);
        item.layout = box;
        break;
    }
    case LayoutNode::Type::Group: {
        auto *group = new QGroupBox(QString::fromStdString(node.title), parent);
        auto *box = new QVBoxLayout(group);
        for (const LayoutNode &child : node.items)
            addToBox(box, child, group, ctx);
        item.widget = group;
        break;
    }
    case LayoutNode::Type::Form: {
        auto *form = new QFormLayout;
        form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
        form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        for (const LayoutNode &child : node.items)
            addToForm(form, child, parent, ctx);
        item.layout = form;
        break;
    }
    case LayoutNode::Type::Grid: {
        auto *grid = new QGridLayout;
        for (size_t row = 0; row < node.rows.size(); ++row) {
            for (size_t column = 0; column < node.rows[row].size(); ++column) {
                // The cell's position comes from its indexes, so an empty cell keeps its place: in
                // a row of A, Empty, B the last one still lands in column 2.
                const Item cell = buildNode(node.rows[row][column], parent, ctx);
                const int r = static_cast<int>(row), c = static_cast<int>(column);
                if (cell.widget)
                    grid->addWidget(cell.widget, r, c);
                else if (cell.layout)
                    grid->addLayout(cell.layout, r, c);
            }
        }
        item.layout = grid;
        break;
    }
    case LayoutNode::Type::Empty:
    case LayoutNode::Type::Stretch:  // a box's own; nothing in a grid or a form
    case LayoutNode::Type::Spacing:
        break;
    }
    return item;
}

// Each page is a panel with its own handle, built into a plain widget that becomes one tab.
QWidget *QtView::buildTab(const ControlState &s, QWidget *parent)
{
    const int panel = s.panel;
    auto *tabs = new QTabWidget(parent);
    for (size_t i = 0; i < s.pages.size(); ++i) {
        const int page = s.pages[i];
        PanelState pageState;
        // A page without a state gets no tab, and later ones move up: if the second of three pages
        // fails, the third becomes tab 1, counted from 0.
        if (!GetPanelState(page, &pageState))
            continue;
        auto *pageWidget = new QWidget(tabs);
        panels_[page].content = pageWidget;
        panels_[panel].pages.push_back(page);
        buildContent(pageWidget, pageState);
        // With fewer titles than pages, the rest use the title of the page's own panel: two titles
        // for three pages leave the third to pageState.title.
        const std::string &title = i < s.pageTitles.size() ? s.pageTitles[i] : pageState.title;
        tabs->addTab(pageWidget, displayText(title));
    }
    return tabs;
}

}  // namespace korvex
