// The resource file's reader without a view: the shipped windows, a file
// that uses every key, and broken files named by place.

#include "resource_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

namespace {

using korvex::ControlDescription;
using korvex::LayoutNode;
using korvex::PanelDescription;
using Type = LayoutNode::Type;

// Tests the resource reader without a view, from text to panel description. One test reads the
// shipped file and walks the layout trees of its panels and tab pages to compare the placed
// controls with the described ones. Another reads a literal and follows its keys into the panel
// description or into the entry that resourceOf returns. The last two pass faulty or very deep
// input and look for a phrase in the error text. The tests share no changing state, so they can
// run in any order.
std::string shippedFile()
{
    // KORVEX_SOURCE_DIR must be a string literal: it is joined to the path at compile time, so the
    // test does not depend on the working directory. A file that cannot be opened yields an empty
    // text, which the caller tests for.
    std::ifstream in(KORVEX_SOURCE_DIR "/resources/korvex_gui.uir", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Visits the node first, then what is below it. Both containers are walked because a grid keeps
// its children in rows and the other holders keep theirs in items.
void forEachNode(const LayoutNode &node, const std::function<void(const LayoutNode &)> &visit)
{
    visit(node);
    for (const LayoutNode &child : node.items)
        forEachNode(child, visit);
    for (const auto &row : node.rows)
        for (const LayoutNode &cell : row)
            forEachNode(cell, visit);
}

// Each control with a widget is placed once by its panel's layout, on every
// page too: one left out would land below the window's content.
void expectEveryControlPlaced(const PanelDescription &panel, const std::string &where)
{
    const auto &layout = korvex::resourceOf(panel.resource).layout;
    // The layout is dereferenced below, so a panel without one must stop here. ASSERT_TRUE leaves
    // only this function, and works only because it returns void.
    ASSERT_TRUE(layout.has_value()) << where;
    // A multiset keeps repeats: a control placed twice counts 2 and a forgotten one counts 0, and
    // both fail the comparison with 1.
    std::multiset<int> placed;
    forEachNode(*layout, [&](const LayoutNode &n) {
        if (n.type == Type::Control)
            placed.insert(n.control);
    });
    for (const ControlDescription &c : panel.controls) {
        // A timer has no widget, so no layout has to place it.
        if (c.kind != "timer") {
            EXPECT_EQ(placed.count(c.number), 1u) << where << ", control " << c.constant;
        }
        // A page is a panel with its own layout and its own control numbers. Control 1 of a page
        // is not control 1 of the panel around it, so each page is checked by itself.
        for (size_t i = 0; i < c.pages.size(); ++i)
            expectEveryControlPlaced(c.pages[i], where + ", page " + std::to_string(i));
    }
}

TEST(ResourceFile, TheShippedWindowsAreReadWholly)
{
    const std::string text = shippedFile();
    // Stops here when the file could not be read; otherwise the loop would report syntax errors in
    // an empty text.
    ASSERT_FALSE(text.empty());
    for (int id : {1, 2, 3}) {
        PanelDescription panel;
        std::string error;
        ASSERT_TRUE(korvex::ReadResourcePanel(text, "korvex_gui.uir", id, panel, error)) << error;
        EXPECT_EQ(panel.id, id);
        EXPECT_FALSE(panel.title.empty());
        EXPECT_FALSE(korvex::resourceOf(panel.resource).constant.empty());
        expectEveryControlPlaced(panel, "panel " + std::to_string(id));
    }
}

const char *const kEveryKey = R"({"panels": [
  {"id": 4, "title": "Other", "controls": [{"number": 1, "kind": "dial"}]},
  {"id": 5, "constant": "PANEL_T", "title": "Tést", "callback": "panelCB",
   "width": 640, "height": 480,
   "controls": [
     {"number": 1, "constant": "T_LIST", "kind": "list", "callback": "cb", "label": "Port",
      "tooltip": "tip", "value": 3, "dimmed": true, "visible": false,
      "entries": [{"label": "COM3", "value": 3, "tooltip": "USB"}, {"label": "COM4"}]},
     {"number": 2, "kind": "string", "value": "caf\u00e9 \u20ac", "maxLength": 8,
      "encoding": "latin1", "placeholder": "hint", "monospace": true, "acceptsDrops": true,
      "minWidth": 20},
     {"number": 3, "kind": "numeric", "value": 4.0, "min": -5, "max": 10, "suffix": " ms"},
     {"number": 4, "kind": "slide", "value": 0.5},
     {"number": 5, "kind": "led", "onColor": 16711680, "offColor": 128},
     {"number": 6, "kind": "timer", "interval": 0.25},
     {"number": 7, "kind": "label", "richText": true, "document": true, "lines": 3},
     {"number": 8, "kind": "tab", "pages": [
       {"title": "P", "controls": [{"number": 1, "kind": "button"}], "layout": 1}]}
   ],
   "layout": {"type": "vbox", "items": [
     {"type": "form", "items": [1, {"type": "hbox", "label": "Bytes", "buddy": 2, "items": [2]}]},
     {"type": "grid", "items": [[3, null], [null, 4]]},
     {"type": "group", "title": "Box", "stretch": 2, "items": [5, {"type": "spacing"}]},
     {"type": "stretch", "factor": 3}, {"type": "spacing", "size": 4}, 7, 8]}}
]})";

TEST(ResourceFile, EveryKeyLandsInTheDescriptionOrTheViewsEntry)
{
    PanelDescription p;
    std::string error;
    ASSERT_TRUE(korvex::ReadResourcePanel(kEveryKey, "t.uir", 5, p, error)) << error;
    EXPECT_EQ(p.title, "Tést");
    EXPECT_EQ(p.callback, "panelCB");
    const korvex::ResourceEntry &panel = korvex::resourceOf(p.resource);
    EXPECT_EQ(panel.constant, "PANEL_T");
    EXPECT_EQ(panel.width, 640);
    EXPECT_EQ(panel.height, 480);
    // Must hold before the fixed indexes below: controls[0] to controls[7] follow the order in the
    // file, so index i holds number i + 1.
    ASSERT_EQ(p.controls.size(), 8u);

    const ControlDescription &list = p.controls[0];
    EXPECT_EQ(list.constant, "T_LIST");
    EXPECT_EQ(list.callback, "cb");
    EXPECT_EQ(list.label, "Port");
    EXPECT_EQ(list.tooltip, "tip");
    EXPECT_TRUE(list.hasValue);
    EXPECT_EQ(list.value, 3);
    EXPECT_TRUE(list.dimmed);
    EXPECT_FALSE(list.visible);
    ASSERT_EQ(list.entries.size(), 2u);
    EXPECT_EQ(list.entries[0].label, "COM3");
    EXPECT_EQ(list.entries[0].tooltip, "USB");
    // COM4 gives no value, and an entry without one reads as 0.
    EXPECT_EQ(list.entries[1].value, 0);

    // A text kind's value becomes bytes, one per character.
    const ControlDescription &field = p.controls[1];
    // U+00E9 exists in Latin-1 as the byte E9. The euro sign, U+20AC, does not and becomes a
    // question mark. In the expected literal the space also ends the hex escape, which would
    // otherwise take in any hex digit after it.
    EXPECT_EQ(field.text, "caf\xe9 ?");
    // A text value goes to the text member, so hasValue stays false although the file has a
    // "value" key.
    EXPECT_FALSE(field.hasValue);
    EXPECT_EQ(field.maxLength, 8);
    const korvex::ResourceEntry &f = korvex::resourceOf(field.resource);
    EXPECT_TRUE(f.latin1);
    EXPECT_EQ(f.placeholder, "hint");
    EXPECT_TRUE(f.monospace);
    EXPECT_TRUE(f.acceptsDrops);
    EXPECT_EQ(f.minWidth, 20);

    // The file says 4.0: a number with a zero fraction passes as an integer, while the broken-file
    // test expects 2.5 to be refused for a list.
    EXPECT_EQ(p.controls[2].value, 4);
    EXPECT_EQ(p.controls[2].minimum, -5);
    EXPECT_EQ(p.controls[2].maximum, 10);
    EXPECT_EQ(korvex::resourceOf(p.controls[2].resource).suffix, " ms");
    EXPECT_DOUBLE_EQ(p.controls[3].value, 0.5);
    // Colors are plain decimal numbers in the file: 16711680 is 255 * 65536, or 0xff0000, and 128
    // is 0x80.
    EXPECT_EQ(p.controls[4].onColor, 0xff0000);
    EXPECT_EQ(p.controls[4].offColor, 0x80);
    EXPECT_DOUBLE_EQ(p.controls[5].interval, 0.25);
    const korvex::ResourceEntry &label = korvex::resourceOf(p.controls[6].resource);
    EXPECT_TRUE(label.richText);
    EXPECT_TRUE(label.document);
    EXPECT_EQ(label.lines, 3);
    ASSERT_EQ(p.controls[7].pages.size(), 1u);
    const PanelDescription &page = p.controls[7].pages[0];
    EXPECT_EQ(page.title, "P");
    // Guards the dereference on the next line.
    ASSERT_TRUE(korvex::resourceOf(page.resource).layout);
    EXPECT_EQ(korvex::resourceOf(page.resource).layout->type, Type::Control);

    // Defaults of a control that sets nothing.
    const ControlDescription &led = p.controls[4];
    EXPECT_FALSE(led.hasValue);
    EXPECT_TRUE(led.visible);
    // The default length equals the upper bound to which the panel model clamps it.
    EXPECT_EQ(led.maxLength, 1023);
    EXPECT_EQ(korvex::resourceOf(led.resource).lines, 0);
    EXPECT_FALSE(korvex::resourceOf(led.resource).latin1);

    ASSERT_TRUE(panel.layout);
    const LayoutNode &root = *panel.layout;
    ASSERT_EQ(root.type, Type::VBox);
    // The seven items are the form, the grid, the group, the stretch, the spacing and the bare
    // controls 7 and 8; the indexes below rely on that order.
    ASSERT_EQ(root.items.size(), 7u);
    const LayoutNode &form = root.items[0];
    ASSERT_EQ(form.type, Type::Form);
    ASSERT_EQ(form.items.size(), 2u);
    EXPECT_EQ(form.items[0].type, Type::Control);
    // A bare number in a form has no caption of its own; only an object item can carry a label and
    // a buddy.
    EXPECT_FALSE(form.items[0].label);
    EXPECT_EQ(form.items[1].label.value_or(""), "Bytes");
    EXPECT_EQ(form.items[1].buddy.value_or(0), 2);
    const LayoutNode &grid = root.items[1];
    ASSERT_EQ(grid.type, Type::Grid);
    ASSERT_EQ(grid.rows.size(), 2u);
    EXPECT_EQ(grid.rows[0][0].control, 3);
    // A null cell becomes an Empty node and is not dropped, so the cells after it keep their
    // column: control 4 stays at row 1, column 1.
    EXPECT_EQ(grid.rows[0][1].type, Type::Empty);
    EXPECT_EQ(grid.rows[1][1].control, 4);
    const LayoutNode &group = root.items[2];
    EXPECT_EQ(group.type, Type::Group);
    EXPECT_EQ(group.title, "Box");
    EXPECT_EQ(group.stretch, 2);
    // This spacing names no size and gets the default of 8; the one checked at items[4] sets 4.
    EXPECT_EQ(group.items[1].size, 8);
    EXPECT_EQ(root.items[3].type, Type::Stretch);
    EXPECT_EQ(root.items[3].factor, 3);
    EXPECT_EQ(root.items[4].size, 4);
    EXPECT_EQ(root.items[6].control, 8);
}

// Each case holds a whole file text and a phrase that the message must contain. Reading must fail,
// and the phrase may stand anywhere in the message, so many cases leave out the file name in
// front.
TEST(ResourceFile, ABrokenFileIsNamedWithThePlaceAndTheFault)
{
    // Wraps control entries into a file with the single panel 7. The second argument is pasted
    // after the controls array, so it has to begin with a comma.
    const auto panel = [](const std::string &controls, const std::string &rest = "") {
        return R"({"panels": [{"id": 7, "constant": "P", "controls": [)" + controls + "]" + rest +
               "}]}";
    };
    // Two valid controls for the layout cases. Numbers 1 and 2 exist, so 3 and 9 in a layout are
    // unknown.
    const std::string two = R"({"number": 1, "kind": "led"}, {"number": 2, "kind": "led"})";
    const struct {
        std::string json;
        const char *says;
    } cases[] = {
        {"{\"panels\": [\n  {\"id\": 7,,}]}", "t.uir:2:12: syntax error"},
        {"{\"panels\": [{\"id\": 7}]", "t.uir:1:23: syntax error"},
        {"{\"panels\": [{\"title\": \"\xff\"}]}", "t.uir:1:"},
        {"", "t.uir:1:1: "},
        {R"({"panels": [{"id": 7, "width": 1E999}]})", "t.uir: number overflow parsing '1E999'"},
        {R"({"panels": {}})", "t.uir: expected an object with a \"panels\" array"},
        {R"({"panels": [{"id": 8}]})", "t.uir: no panel with resource id 7"},
        {R"({"panels": [{"id": 7, "controls": 3}]})",
         "t.uir: panel 7: \"controls\" is not an array"},
        {R"({"panels": [{"id": 7, "title": 3}]})", "t.uir: panel 7: \"title\" is not a text"},
        {R"({"panels": [{"id": 7, "width": "wide"}]})", "panel 7: \"width\" is not an integer"},
        {panel("3"), "panel 7: a control entry is not an object"},
        {panel(R"({"kind": "led"})"),
         "panel 7, control entry 1: missing or non-integer \"number\""},
        {panel(R"({"number": 1.5, "constant": "X"})"),
         "control entry 1 (X): missing or non-integer \"number\""},
        {panel(R"({"number": 1, "constant": "X", "label": 4})"),
         "panel 7, control 1 (X): \"label\" is not a text"},
        {panel(R"({"number": 1, "dimmed": 1})"), "control 1: \"dimmed\" is not true or false"},
        {panel(R"({"number": 1, "max": 3000000000})"), "control 1: \"max\" is not an integer"},
        {panel(R"({"number": 1, "interval": "1s"})"), "control 1: \"interval\" is not a number"},
        {panel(R"({"number": 1, "kind": "list", "value": 2.5})"),
         "control 1: \"value\" is not an integer"},
        {panel(R"({"number": 1, "value": true})"),
         "control 1: \"value\" is neither a number nor a text"},
        {panel(R"({"number": 1, "kind": "string", "encoding": "utf16"})"),
         "control 1: \"encoding\" is \"utf16\", not \"local\" or \"latin1\""},
        {panel(R"({"number": 1, "entries": [{"label": "a"}, 5]})"),
         "control 1, entry 2: an entry is not an object"},
        {panel(R"({"number": 1, "entries": [{"value": "a"}]})"),
         "control 1, entry 1: \"value\" is not an integer"},
        {panel(R"({"number": 6, "kind": "tab", "pages": [{}, 4]})"),
         "control 6: a page entry is not an object"},
        {panel(
             R"({"number": 6, "kind": "tab", "pages": [{"controls": [{"number": 1, "label": 0}]}]})"),
         "panel 7, control 6, page 0, control 1: \"label\" is not a text"},
        {panel(two, R"(, "layout": {"type": "vbx"})"), "panel 7, layout: unknown type \"vbx\""},
        {panel(two, R"(, "layout": {"items": [1]})"), "panel 7, layout: a node without \"type\""},
        {panel(two, R"(, "layout": {"type": "vbox", "items": [1, {"type": "group", "title": "G",
           "items": [2, 3]}]})"),
         "panel 7, layout, vbox item 2, group \"G\" item 2: control 3 is no control of this panel"},
        {panel(two, R"(, "layout": {"type": "hbox", "items": [1, 2, 1]})"),
         "layout, hbox item 3: control 1 is placed twice"},
        {panel(two, R"(, "layout": {"type": "hbox", "items": [1, "2"]})"),
         "layout, hbox item 2: an item is not a control number or an object"},
        {panel(two, R"(, "layout": {"type": "hbox", "items": [null]})"),
         "layout, hbox item 1: an item is not a control number or an object"},
        {panel(two, R"(, "layout": {"type": "grid", "items": [[1], 2]})"),
         "layout, grid row 2: a row is not an array"},
        {panel(two, R"(, "layout": {"type": "grid", "items": [[1, true]]})"),
         "layout, grid row 1 cell 2: a cell is not a control number, an object or null"},
        {panel(two, R"(, "layout": {"type": "form", "items": [{"type": "hbox", "label": "L",
           "buddy": 9, "items": [1]}]})"),
         "layout, form item 1: \"buddy\" 9 is no control of this panel"},
        {panel(two,
               R"(, "layout": {"type": "vbox", "items": [{"type": "stretch", "items": [1]}]})"),
         "layout, vbox item 1: a stretch holds no items"},
        {panel(R"({"number": 1, "constant": ")" + std::string(100, 'C') + R"(", "label": 0})"),
         "control 1 (CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC...): \"label\" is not a "
         "text"},
        {panel(two, R"(, "layout": {"type": "vbox", "items": 1})"),
         "panel 7, layout: \"items\" is not an array"},
        {panel(two, R"(, "layout": {"type": "stretch", "factor": 0.5})"),
         "panel 7, layout: \"factor\" is not an integer"},
    };
    for (const auto &c : cases) {
        // Fresh for each case, so that a message left by the case before cannot satisfy the
        // search.
        PanelDescription description;
        std::string error;
        EXPECT_FALSE(korvex::ReadResourcePanel(c.json, "t.uir", 7, description, error)) << c.json;
        EXPECT_NE(error.find(c.says), std::string::npos)
            << "for " << c.json << "\nsaid:   " << error << "\nnot:    " << c.says;
    }
}

// A hostile file cannot nest deeper than the reader and the view recurse.
TEST(ResourceFile, DeepNestingIsRefusedNotFollowed)
{
    // Built from the inside out: control 1 wrapped in 200 boxes. The control exists and is placed
    // once, so depth is the only reason to refuse the file.
    std::string layout = "1";
    for (int i = 0; i < 200; ++i)
        layout = R"({"type": "vbox", "items": [)" + layout + "]}";
    std::string error;
    PanelDescription description;
    EXPECT_FALSE(korvex::ReadResourcePanel(
        R"({"panels": [{"id": 7, "controls": [{"number": 1}], "layout": )" + layout + "}]}",
        "t.uir", 7, description, error));
    // Only the start of the message is printed, as it may name a long path of nodes.
    EXPECT_NE(error.find("the layout is nested too deeply"), std::string::npos)
        << error.substr(0, 200);

    // The same for tabs: 200 wrapped pages around an empty panel, to which the text below adds one
    // more tab. Pages recurse apart from layout nodes, so their limit needs its own check.
    std::string page = R"({"controls": []})";
    for (int i = 0; i < 200; ++i)
        page = R"({"controls": [{"number": 1, "kind": "tab", "pages": [)" + page + "]}]}";
    EXPECT_FALSE(korvex::ReadResourcePanel(
        R"({"panels": [{"id": 7, "controls": [{"number": 1, "kind": "tab", "pages": [)" + page +
            "]}]}]}",
        "t.uir", 7, description, error));
    // The error string is reused, but the earlier message speaks of the layout and cannot match
    // this phrase.
    EXPECT_NE(error.find("tabs are nested too deeply"), std::string::npos) << error.substr(0, 200);
}

}  // namespace
