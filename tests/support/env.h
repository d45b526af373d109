// SPDX-License-Identifier: MIT
// An environment variable set, or unset, for one scope: libpq and the
// library read PGPORT, PGHOST, PGPASSWORD, PGCONNECT_TIMEOUT and the like
// from the process environment, and a test that changes one puts it back.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace dravdb_test {

class ScopedEnv {
public:
    // A null value unsets the variable for the scope.
    ScopedEnv(const char *name, const char *value) : name_(name) {
        if (const char *old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ScopedEnv(const char *name, const std::string &value) : ScopedEnv(name, value.c_str()) {}
    // nullopt unsets it.
    ScopedEnv(const char *name, const std::optional<std::string> &value)
        : ScopedEnv(name, value ? value->c_str() : nullptr) {}
    ~ScopedEnv() {
        if (old_) setenv(name_.c_str(), old_->c_str(), 1);
        else unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;  // the value before, if it was set
};

}  // namespace dravdb_test
