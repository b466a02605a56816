#pragma once

// Helpers for the configuration tests: the process-wide home and netrc results, debug
// mask and HOME are saved on construction and put back on destruction, so that every
// test starts from and leaves the same state.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "config/netrc.h"
#include "config/startup_paths.h"
#include "net/debug_trace.h"
#include "net/unique_fd.h"

class config_globals_guard {
public:
    config_globals_guard()
        : home_(home_dir),
          netrc_path_(netrc_path),
          netrc_present_(netrc_present),
          netrc_entries_(netrc_entries),
          debug_mask_(debug_mask) {
        if (const char* h = std::getenv("HOME")) home_env_ = h;
    }
    ~config_globals_guard() {
        home_dir = home_;
        netrc_path = netrc_path_;
        netrc_present = netrc_present_;
        netrc_entries = netrc_entries_;
        debug_mask = debug_mask_;
        set_home(home_env_);
    }
    config_globals_guard(const config_globals_guard&) = delete;
    config_globals_guard& operator=(const config_globals_guard&) = delete;

    /// Sets HOME, or unsets it for none.
    static void set_home(const std::optional<std::string>& value) {
        if (value)
            ::setenv("HOME", value->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

private:
    std::optional<std::string> home_, netrc_path_;
    int netrc_present_;
    std::vector<netrc_entry> netrc_entries_;
    int debug_mask_;
    std::optional<std::string> home_env_;
};

/// A stream holding text (NUL bytes included), positioned at its start.
inline unique_file stream_of(const std::string& text) {
    unique_file f{std::tmpfile()};
    if (f) {
        std::fwrite(text.data(), 1, text.size(), f.get());
        std::rewind(f.get());
    }
    return f;
}
