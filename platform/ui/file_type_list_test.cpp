// The filters a file dialog offers for a pop-up's file-type list.

#include "file_type_list.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The filters as "name: patterns | ...".
std::string Describe(const std::vector<korvex::FileTypeFilter> &filters)
{
    // Names, patterns and their order all end up in one string, so a single comparison checks the
    // whole result and a failure shows it readably.
    std::string out;
    for (const auto &f : filters) {
        if (!out.empty())
            out += " | ";
        out += f.name + ":";
        for (const auto &p : f.patterns)
            out += " " + p;
    }
    return out;
}

// Runs each list through both functions. The cases cover stray spaces and empty entries, letter
// case kept as written, a named filter alone and after plain patterns, one without patterns that
// is dropped, and patterns that give no extension.
TEST(FileTypeListTest, FiltersInTheOrderOfTheQtView)
{
    const struct {
        const char *typeList;
        const char *filters;
        const char *extension;
    } cases[] = {
        {"*.hex;*.a43", "HEX files (*.hex *.a43): *.hex *.a43 | All files (*.*): *.*", "hex"},
        {" *.HEX ; *.a43;*.eep ",
         "HEX files (*.HEX *.a43 *.eep): *.HEX *.a43 *.eep | All files (*.*): *.*", "HEX"},
        {"*.txt", "Matching files (*.txt): *.txt | All files (*.*): *.*", "txt"},
        {"*.hex;Firmware files (*.hex *.elf);*.*",
         "HEX files (*.hex): *.hex | Firmware files (*.hex *.elf): *.hex *.elf | All files (*.*): "
         "*.*",
         "hex"},
        {"Logs (*.log)", "Logs (*.log): *.log | All files (*.*): *.*", "log"},
        {"Nothing ()", "All files (*.*): *.*", ""},
        {"", "All files (*.*): *.*", ""},
        {"*;*.*;;", "All files (*.*): *.*", ""},
        {"data*", "Matching files (data*): data* | All files (*.*): *.*", ""},
        {"*.tar.gz", "Matching files (*.tar.gz): *.tar.gz | All files (*.*): *.*", ""},
    };
    for (const auto &c : cases) {
        const auto filters = korvex::FileTypeFilters(c.typeList);
        EXPECT_EQ(Describe(filters), c.filters) << c.typeList;
        // The extension is taken from the filters just built, so it depends on which filter comes
        // first. The list is printed on failure to tell the cases apart.
        EXPECT_EQ(korvex::DefaultExtension(filters), c.extension) << c.typeList;
    }
}

}  // namespace
