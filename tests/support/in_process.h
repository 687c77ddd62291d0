// Test support for runs inside the test process: the current directory,
// the console captured, the platform seams reset afterwards.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "fixtures/message_base.h"
#include "platform/platform.h"
#include "platform/seams.h"
#include "support/run_program.h"

namespace dorvex::testing {

// Sets the current directory for its lifetime.
struct InDir {
    explicit InDir(const std::string& dir) : old(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~InDir() { std::filesystem::current_path(old); }
    std::filesystem::path old;
};

// Sends standard output and standard error to files for its lifetime.
struct CapturedConsole {
    CapturedConsole() {
        saved_out = ::dup(1);
        saved_err = ::dup(2);
        int o = ::open((files / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open((files / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::close(o);
        ::close(e);
    }
    // Ends the capture and yields what was written to standard output.
    std::string out() {
        restore();
        return as_string(fixtures::read_file(files / "out"));
    }
    std::string err() {
        restore();
        return as_string(fixtures::read_file(files / "err"));
    }
    ~CapturedConsole() { restore(); }

  private:
    void restore() {
        if (saved_out < 0) return;
        ::dup2(saved_out, 1);
        ::dup2(saved_err, 2);
        ::close(saved_out);
        ::close(saved_err);
        saved_out = saved_err = -1;
    }
    ScratchDir files;
    int saved_out = -1, saved_err = -1;
};

// A clock for the platform seam that always reads CLOCK (3b9aca00).
inline constexpr uint32_t CLOCK = 0x3B9ACA00;
inline uint32_t fixed_clock() { return CLOCK; }
// An interval clock that stands still: batches end only by their size.
inline uint64_t still_interval_clock() { return 0; }

// Resets the platform seams when it goes.
struct HooksReset {
    HooksReset() { reset_platform_hooks(); }
    ~HooksReset() { reset_platform_hooks(); }
};

}  // namespace dorvex::testing
