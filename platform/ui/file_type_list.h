// A pop-up's file-type list ("*.hex;*.a43") as the filters a file dialog
// offers, in the order the Qt view offers them: the list's patterns as one
// filter, each entry that names its own filter ("Firmware files (*.hex
// *.elf)"), then all files.
#pragma once

#include <string>
#include <vector>

namespace korvex {

struct FileTypeFilter {
    std::string name;                   // "HEX files (*.hex *.a43)"
    std::vector<std::string> patterns;  // "*.hex", "*.a43"
};

// The last filter is always all files, named "All files (*.*)" with the
// pattern "*.*" (which also matches a name without a dot where it counts).
std::vector<FileTypeFilter> FileTypeFilters(const std::string &typeList);

// The extension a new file gets when its name has none: that of the first
// filter's first pattern when it is "*.ext" ("hex"), else empty.
std::string DefaultExtension(const std::vector<FileTypeFilter> &filters);

}  // namespace korvex
