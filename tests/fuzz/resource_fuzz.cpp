// The resource file's reader on arbitrary bytes, and the panel model built
// from whatever it accepts. A refusal names the file; an accepted layout
// places only the panel's own controls, each once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "panel_model.h"
#include "resource_file.h"

namespace {

using korvex::LayoutNode;
using korvex::PanelDescription;

// Unlike assert, this also stops a build with NDEBUG, and the abort is what the fuzzer records.
void check(bool ok)
{
    if (!ok)
        std::abort();
}

// Walks the tree depth first through `items` and `rows`; the multiset keeps repeats, so a control
// placed twice counts 2.
void collect(const LayoutNode &node, std::multiset<int> &placed)
{
    if (node.type == LayoutNode::Type::Control)
        placed.insert(node.control);
    for (const LayoutNode &child : node.items)
        collect(child, placed);
    for (const auto &row : node.rows)
        for (const LayoutNode &cell : row)
            collect(cell, placed);
}

void checkPanel(const PanelDescription &panel)
{
    std::set<int> numbers;
    for (const auto &c : panel.controls) {
        numbers.insert(c.number);
        for (const PanelDescription &page : c.pages)
            checkPanel(page);
    }
    const auto &layout = korvex::resourceOf(panel.resource).layout;
    // A panel without a layout has nothing to compare, but its tab pages were already checked
    // above.
    if (!layout)
        return;
    std::multiset<int> placed;
    collect(*layout, placed);
    // Fails for a number that the panel has no control for, and for one that was collected twice.
    for (int number : placed)
        check(numbers.count(number) == 1 && placed.count(number) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The length is passed along, so zero bytes reach the reader instead of ending the text.
    const std::string text(reinterpret_cast<const char *>(data), size);
    for (int id : {1, 2, 3, 7}) {
        PanelDescription description;
        std::string error;
        if (!korvex::ReadResourcePanel(text, "fuzz.uir", id, description, error)) {
            check(error.rfind("fuzz.uir", 0) == 0);
            continue;
        }
        checkPanel(description);
        korvex::LoadPanelFromDescription(0, description, "fuzz.uir");
        // The model outlives the loop's locals, so an accepted panel is dropped before the next id
        // loads.
        korvex::ResetPanelModel();
    }
    return 0;
}
