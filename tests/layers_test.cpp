// The application's layers include only what lies below them: state,
// rules, display, jobs, store, station, handlers, and above them the two programs (gui,
// cli). The build is the guard (each layer is a library that sees only the
// headers of the layers it links); this reads the same order from the
// sources, so a wrong-way include is named even where the build would
// find the header by another path.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::map<std::string, int> kLayerRank = {
    {"state", 0},   {"rules", 1},    {"display", 2}, {"jobs", 3}, {"store", 4},
    {"station", 5}, {"handlers", 6}, {"gui", 7},     {"cli", 7},  {"report", 1},
};

// "layer/name.h" for every quoted include of the file that names a layer.
std::vector<std::string> layerIncludes(const fs::path &file)
{
    static const std::regex include(R"re(^\s*#\s*include\s*"([a-z]+)/[^"]+")re");
    std::vector<std::string> layers;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        if (std::regex_search(line, match, include) && kLayerRank.count(match[1]))
            layers.push_back(match[1]);
    }
    return layers;
}

TEST(Layers, NoLayerIncludesOneAboveIt)
{
    const fs::path src = fs::path(KORVEX_SOURCE_DIR) / "src";
    int files = 0;
    for (const auto &entry : fs::recursive_directory_iterator(src)) {
        const fs::path &path = entry.path();
        if (!entry.is_regular_file() ||
            path.filename().string().find("_test.") != std::string::npos)
            continue;
        const std::string layer = path.parent_path().filename().string();
        ASSERT_TRUE(kLayerRank.count(layer)) << path << " lies in no layer";
        ++files;
        for (const std::string &included : layerIncludes(path)) {
            if (included == layer)
                continue;
            EXPECT_LT(kLayerRank.at(included), kLayerRank.at(layer))
                << path.lexically_relative(src) << " includes a header of " << included;
        }
    }
    EXPECT_GT(files, 0);
}

TEST(Layers, TheIncludeScanSeesWhatTheCompilerSees)
{
    const fs::path file = fs::path(testing::TempDir()) / "layers_probe.cpp";
    {
        std::ofstream out(file);
        out << "#include \"jobs/connection.h\"\n  #  include \"handlers/handlers.h\"\n"
               "#include \"rs232.h\"\n#include <state/config.h>\n// #include \"gui/x.h\"\n";
    }
    EXPECT_EQ(layerIncludes(file), (std::vector<std::string>{"jobs", "handlers"}));
    fs::remove(file);
}

}  // namespace
