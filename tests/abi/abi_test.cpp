// SPDX-License-Identifier: MIT
// The library exports exactly what its header declares, with the soname
// that its major version gives.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "dravdb.h"

namespace {

std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::set<std::string> header_names() {
    std::ifstream in(DRAVDB_SOURCE_DIR "/include/dravdb.h");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // Drop comments, then take the declared name of every DRAVDB_API line.
    text = std::regex_replace(text, std::regex(R"(/\*[\s\S]*?\*/)"), " ");
    text = std::regex_replace(text, std::regex(R"(#[^\n]*)"), " ");
    std::set<std::string> names;
    std::regex decl(R"(DRAVDB_API\s+([^;(]*?)(\w+)\s*(\(|\[|;))");
    for (std::sregex_iterator it(text.begin(), text.end(), decl), end; it != end; ++it) {
        std::string name = (*it)[2];
        if (name != "DRAVDB_API") names.insert(name);
    }
    return names;
}

std::set<std::string> exported_names() {
    std::set<std::string> names;
    std::istringstream lines(run("nm -D --defined-only '" DRAVDB_LIBRARY_PATH "'"));
    std::string addr, type, name;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        // AddressSanitizer adds a "__odr_asan." twin for each global.
        if (f >> addr >> type >> name && name.rfind("__odr_asan", 0) != 0) names.insert(name);
    }
    return names;
}

}  // namespace

TEST(Abi, ExportsExactlyTheHeader) {
    auto declared = header_names();
    auto exported = exported_names();
    ASSERT_GT(declared.size(), 80u);
    for (const auto &n : declared) EXPECT_TRUE(exported.count(n)) << n << " is declared but not exported";
    for (const auto &n : exported) EXPECT_TRUE(declared.count(n)) << n << " is exported but not declared";
}

TEST(Abi, SonameCarriesTheMajorVersion) {
    std::string dyn = run("objdump -p '" DRAVDB_LIBRARY_PATH "'");
    const std::string soname = "libdravdb.so." + std::to_string(DRAVDB_BUILD_VERSION_MAJOR);
    EXPECT_TRUE(std::regex_search(dyn, std::regex("SONAME +" + soname + "\\n"))) << dyn;
}

// The header's macros and the library's answer are the version that the
// build states (DRAVDB_BUILD_VERSION*, given by CMake), not each other.
TEST(Abi, VersionIsTheBuildsVersion) {
    EXPECT_STREQ(DRAVDBVersionGet(), DRAVDB_BUILD_VERSION);
    EXPECT_STREQ(DRAVDB_VERSION_STRING, DRAVDB_BUILD_VERSION);
    EXPECT_EQ(DRAVDB_VERSION_MAJOR, DRAVDB_BUILD_VERSION_MAJOR);
    EXPECT_EQ(DRAVDB_VERSION_MINOR, DRAVDB_BUILD_VERSION_MINOR);
    EXPECT_EQ(DRAVDB_VERSION_PATCH, DRAVDB_BUILD_VERSION_PATCH);
}
