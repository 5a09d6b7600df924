// The layout of a panel from its entry in the resource file: boxes, groups,
// forms and grids holding the panel's controls, and tab controls whose pages
// are laid out the same way.

#include "qt_resource.h"
#include "qt_view_internal.h"

#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QJsonArray>
#include <QLabel>
#include <QTabWidget>
#include <QVBoxLayout>

namespace korvex {
namespace {

bool hasCaption(CtrlKind kind)
{
    return kind == CTRL_LIST || kind == CTRL_STRING || kind == CTRL_NUMERIC || kind == CTRL_SLIDE ||
           kind == CTRL_TEXTBOX;
}

}  // namespace

void QtView::buildContent(QWidget *container, const PanelState &state)
{
    BuildContext ctx;
    ctx.panel = state.handle;
    ctx.container = container;
    for (int number : state.controls) {
        ControlState s;
        if (GetControlState(state.handle, number, &s))
            ctx.states.emplace(number, std::move(s));
    }
    auto *root = new QVBoxLayout(container);
    root->setContentsMargins(12, 12, 12, 12);
    root->setSpacing(10);
    const QJsonObject layout = resourceObject(state.resource).value("layout").toObject();
    if (!layout.isEmpty())
        addToBox(root, QJsonValue(layout), container, ctx);
    // Whatever the layout leaves out is still shown, below the rest.
    for (int number : state.controls)
        if (!ctx.placed.count(number))
            addToBox(root, QJsonValue(number), container, ctx);

    for (int number : state.controls) {
        auto it = controls_.find({state.handle, number});
        if (it != controls_.end())
            applyControl(it->second, ctx.states[number], kEverything);
    }
    // Tab order follows the layout: each parent's widgets were created in
    // layout order, and the search walks them depth first.
    QWidget *previous = nullptr;
    const QList<QWidget *> focusable = container->findChildren<QWidget *>();
    for (QWidget *w : focusable) {
        if (!(w->focusPolicy() & Qt::TabFocus) || w->focusProxy())
            continue;
        if (previous && previous->window() == w->window())
            QWidget::setTabOrder(previous, w);
        previous = w;
    }
}

void QtView::addToBox(QBoxLayout *box, const QJsonValue &node, QWidget *parent, BuildContext &ctx)
{
    const QJsonObject object = node.toObject();
    const QString type = object.value("type").toString();
    if (node.isObject() && type == QLatin1String("stretch")) {
        box->addStretch(object.value("factor").toInt(1));
        return;
    }
    if (node.isObject() && type == QLatin1String("spacing")) {
        box->addSpacing(object.value("size").toInt(8));
        return;
    }
    const Item item = buildNode(node, parent, ctx);
    const int stretch = object.value("stretch").toInt(0);
    if (item.widget)
        box->addWidget(item.widget, stretch);
    else if (item.layout)
        box->addLayout(item.layout, stretch);
}

void QtView::addToForm(QFormLayout *form, const QJsonValue &node, QWidget *parent,
                       BuildContext &ctx)
{
    if (node.isDouble()) {
        const int number = node.toInt();
        auto s = ctx.states.find(number);
        const Item item = buildNode(node, parent, ctx);
        if (!item.widget)
            return;
        if (s != ctx.states.end() && hasCaption(s->second.kind) && !s->second.label.empty()) {
            auto *caption = new QLabel(displayText(s->second.label), parent);
            caption->setBuddy(item.widget);
            controls_[{ctx.panel, number}].caption = caption;
            form->addRow(caption, item.widget);
        } else {
            form->addRow(item.widget);
        }
        return;
    }
    const QJsonObject object = node.toObject();
    const Item item = buildNode(node, parent, ctx);
    if (!item.widget && !item.layout)
        return;
    if (object.contains("label")) {
        auto *caption = new QLabel(object.value("label").toString(), parent);
        if (object.contains("buddy")) {
            auto it = controls_.find({ctx.panel, object.value("buddy").toInt()});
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

QtView::Item QtView::buildNode(const QJsonValue &node, QWidget *parent, BuildContext &ctx)
{
    Item item;
    if (node.isDouble()) {
        const int number = node.toInt();
        auto s = ctx.states.find(number);
        if (s == ctx.states.end() || ctx.placed.count(number))
            return item;
        ctx.placed.insert(number);
        item.widget = buildControl(s->second, parent, ctx);
        return item;
    }
    if (!node.isObject())
        return item;
    const QJsonObject object = node.toObject();
    const QString type = object.value("type").toString();
    const QJsonArray items = object.value("items").toArray();
    if (type == QLatin1String("vbox") || type == QLatin1String("hbox")) {
        auto *box = new QBoxLayout(type == QLatin1String("vbox") ? QBoxLayout::TopToBottom
                                                                 : QBoxLayout::LeftToRight);
        for (const QJsonValue &child : items)
            addToBox(box, child, parent, ctx);
        item.layout = box;
    } else if (type == QLatin1String("group")) {
        auto *group = new QGroupBox(object.value("title").toString(), parent);
        auto *box = new QVBoxLayout(group);
        for (const QJsonValue &child : items)
            addToBox(box, child, group, ctx);
        item.widget = group;
    } else if (type == QLatin1String("form")) {
        auto *form = new QFormLayout;
        form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
        form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        for (const QJsonValue &child : items)
            addToForm(form, child, parent, ctx);
        item.layout = form;
    } else if (type == QLatin1String("grid")) {
        auto *grid = new QGridLayout;
        for (int row = 0; row < items.size(); ++row) {
            const QJsonArray cells = items.at(row).toArray();
            for (int column = 0; column < cells.size(); ++column) {
                const Item cell = buildNode(cells.at(column), parent, ctx);
                if (cell.widget)
                    grid->addWidget(cell.widget, row, column);
                else if (cell.layout)
                    grid->addLayout(cell.layout, row, column);
            }
        }
        item.layout = grid;
    }
    return item;
}

QWidget *QtView::buildTab(const ControlState &s, QWidget *parent)
{
    const int panel = s.panel;
    auto *tabs = new QTabWidget(parent);
    for (size_t i = 0; i < s.pages.size(); ++i) {
        const int page = s.pages[i];
        PanelState pageState;
        if (!GetPanelState(page, &pageState))
            continue;
        auto *pageWidget = new QWidget(tabs);
        panels_[page].content = pageWidget;
        panels_[panel].pages.push_back(page);
        buildContent(pageWidget, pageState);
        const std::string &title = i < s.pageTitles.size() ? s.pageTitles[i] : pageState.title;
        tabs->addTab(pageWidget, displayText(title));
    }
    return tabs;
}

}  // namespace korvex
