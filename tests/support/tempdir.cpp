// SPDX-License-Identifier: MIT
#include "tempdir.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace dravdb_test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dravdb-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl itself holds the new folder's name afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // With ec a failed removal is ignored; the throwing overload would end the process from a
    // destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::new_db(const std::string &name) const {
    std::string p = file(name);
    // Opening truncates, so reusing a name empties that file.
    std::ofstream(p).close();
    return p;
}

}  // namespace dravdb_test
