// The client's output written to an in-memory file, so a fuzz target can
// check the exact lines that the connector would write to stdout.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "bridge/client_output.hpp"
#include "check.hpp"

namespace velmorant::fuzz {

class CapturedOutput {
public:
    CapturedOutput() : fd_(::memfd_create("velmorant-fuzz-stdout", MFD_CLOEXEC)), output_(LineWriter(fd_)) {
        VELMORANT_REQUIRE(fd_ >= 0);
    }
    ~CapturedOutput() { ::close(fd_); }

    const ClientOutput& client() const { return output_; }

    // Everything written since the last call.
    std::string take() {
        std::string written;
        const off_t size = ::lseek(fd_, 0, SEEK_CUR);
        written.resize(static_cast<std::size_t>(size));
        VELMORANT_REQUIRE(::pread(fd_, written.data(), written.size(), 0) == size);
        VELMORANT_REQUIRE(::ftruncate(fd_, 0) == 0);
        ::lseek(fd_, 0, SEEK_SET);
        return written;
    }

private:
    int fd_;
    ClientOutput output_;
};

}  // namespace velmorant::fuzz
