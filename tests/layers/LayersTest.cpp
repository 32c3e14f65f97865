// The layers of the tree and what each may reach, read from the sources: every
// #include of one of our headers and every target_link_libraries line. The
// base library (src/base: the CPU count, the memory recycler) reaches nothing
// and every layer may use it; beyond it, the engine reaches nothing but
// itself; the plug-in the engine and the platform layer; the host the platform
// layer; the command only the host; the client adapters (frei0r, Python) the
// host and the command's shared core.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The folders of the layers under src/, longest first so that sdk wins over ae.
const std::vector<std::pair<std::string, std::string>> kFolders = {
    {"ae/sdk", "platform"}, {"engine", "engine"}, {"host", "host"}, {"cli", "cli"},
    {"frei0r", "frei0r"},   {"python", "python"}, {"ae", "plugin"}, {"base", "base"},
};
// The layers each layer may reach, itself included.
const std::map<std::string, std::set<std::string>> kAllowed = {
    {"base", {"base"}},
    {"engine", {"engine", "base"}},
    {"platform", {"platform"}},
    {"plugin", {"plugin", "engine", "platform", "base"}},
    {"host", {"host", "platform", "base"}},
    {"cli", {"cli", "host", "base"}},
    {"frei0r", {"frei0r", "cli", "host", "base"}},
    {"python", {"python", "cli", "host", "base"}},
};
// Our library targets and their layers; other link items are outside the tree.
const std::map<std::string, std::string> kTargets = {
    {"hzengine", "engine"}, {"hzsdk", "platform"},  {"hzworlds", "plugin"},
    {"Hazeloom", "plugin"}, {"hzhost", "host"},     {"hzcli", "cli"},
    {"hzclicore", "cli"},   {"hzfrei0r", "frei0r"}, {"hzbase", "base"},
};

std::string layerOf(const fs::path& src, const fs::path& file) {
  const std::string rel = fs::relative(file, src).generic_string();
  for (const auto& [folder, layer] : kFolders)
    if (rel.rfind(folder + "/", 0) == 0) return layer;
  return "";
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every way a layer reaches another that it may not, as "file: what".
std::vector<std::string> violations(const fs::path& root) {
  const fs::path src = root / "src";
  std::map<std::string, std::string> headerLayer;  // header name -> layer
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    const fs::path& p = e.path();
    const std::string ext = p.extension().string();
    if (ext == ".h" || ext == ".cpp" || p.filename() == "CMakeLists.txt") files.push_back(p);
    if (ext == ".h") headerLayer[p.filename().string()] = layerOf(src, p);
  }
  std::vector<std::string> found;
  auto check = [&](const fs::path& file, const std::string& from, const std::string& to,
                   const std::string& what) {
    if (!to.empty() && !kAllowed.at(from).count(to))
      found.push_back(fs::relative(file, root).generic_string() + ": " + what + " (" + from +
                      " reaches " + to + ")");
  };
  const std::regex include(R"(^\s*#\s*include\s*["<]([^">]+)[">])");
  const std::regex link(R"(target_link_libraries\s*\(([^)]*)\))");
  for (const fs::path& file : files) {
    const std::string from = layerOf(src, file);
    if (from.empty()) continue;
    const std::string text = readAll(file);
    if (file.filename() == "CMakeLists.txt") {
      for (std::sregex_iterator m(text.begin(), text.end(), link), end; m != end; ++m) {
        std::istringstream items((*m)[1].str());
        std::string item;
        items >> item;  // the target being linked
        while (items >> item) {
          const auto t = kTargets.find(item);
          if (t != kTargets.end()) check(file, from, t->second, "links " + item);
        }
      }
      continue;
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      const std::string name = fs::path(m[1].str()).filename().string();
      const auto h = headerLayer.find(name);
      if (h != headerLayer.end()) check(file, from, h->second, "includes " + name);
    }
  }
  return found;
}

std::string joined(const std::vector<std::string>& items) {
  std::string s;
  for (const std::string& i : items) s += i + "\n";
  return s;
}

TEST(Layers, EachLayerReachesOnlyWhatItMay) {
  const std::vector<std::string> found = violations(HZ_SOURCE_DIR);
  EXPECT_TRUE(found.empty()) << joined(found);
}

// The check itself, on a small tree with one fault of each kind.
TEST(Layers, ACrossingIsFound) {
  const fs::path root = fs::temp_directory_path() / ("hz-layers-" + std::to_string(getpid()));
  auto write = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  };
  write("src/engine/HZEngine.h", "#include \"HZSdk.h\"\n#include \"HZRecycler.h\"\n");
  write("src/base/HZRecycler.h", "#include \"HZEngine.h\"\n");
  write("src/engine/CMakeLists.txt", "target_link_libraries(hzengine PRIVATE hzhost)\n");
  write("src/ae/sdk/HZSdk.h", "");
  write("src/ae/Hazeloom.h", "#include \"HZEngine.h\"\n#include \"HZSdk.h\"\n");
  write("src/host/HZHost.cpp", "#include \"HZSdk.h\"\n#include \"Hazeloom.h\"\n");
  write("src/host/HZHost.h", "");
  write("src/cli/main.cpp", "#include <vector>\n#include \"HZHost.h\"\n#include \"HZEngine.h\"\n");
  write("src/python/HazeloomModule.cpp", "#include \"HZHost.h\"\n#include \"Hazeloom.h\"\n");
  write("src/frei0r/CMakeLists.txt", "target_link_libraries(hzfrei0r PUBLIC hzclicore hzengine)\n");
  write("src/cli/CMakeLists.txt",
        "target_link_libraries(hzcli PUBLIC hzhost Threads::Threads\n"
        "  hzworlds)\n");
  const std::vector<std::string> found = violations(root);
  fs::remove_all(root);
  const std::set<std::string> got(found.begin(), found.end());
  const std::set<std::string> expected = {
      "src/engine/HZEngine.h: includes HZSdk.h (engine reaches platform)",
      "src/base/HZRecycler.h: includes HZEngine.h (base reaches engine)",
      "src/engine/CMakeLists.txt: links hzhost (engine reaches host)",
      "src/host/HZHost.cpp: includes Hazeloom.h (host reaches plugin)",
      "src/cli/main.cpp: includes HZEngine.h (cli reaches engine)",
      "src/cli/CMakeLists.txt: links hzworlds (cli reaches plugin)",
      "src/python/HazeloomModule.cpp: includes Hazeloom.h (python reaches plugin)",
      "src/frei0r/CMakeLists.txt: links hzengine (frei0r reaches engine)",
  };
  EXPECT_EQ(got, expected) << joined(found);
}

}  // namespace
