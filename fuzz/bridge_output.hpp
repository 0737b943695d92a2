// A Bridge whose client-facing output goes to an in-memory file, so a fuzz
// target can check the exact lines that the connector would write to stdout.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/url/url.hpp>

#include "bridge/bridge.hpp"
#include "check.hpp"
#include "startup/config.hpp"

namespace velmorant::fuzz {

class BridgeOutput {
public:
    BridgeOutput()
        : fd_(::memfd_create("velmorant-fuzz-stdout", MFD_CLOEXEC)),
          http_(io_.get_executor()),
          host_(http_, environment_, settings_, ports_),
          bridge_(io_.get_executor(), http_, host_, boost::urls::url("http://127.0.0.1:48620/mcp"), "",
                  LineWriter(fd_)) {
        VELMORANT_REQUIRE(fd_ >= 0);
    }
    ~BridgeOutput() { ::close(fd_); }

    const Bridge& bridge() const { return bridge_; }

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
    boost::asio::io_context io_;
    HttpClient http_;
    Environment environment_;
    Settings settings_;
    PortList ports_ = buildCandidatePorts();
    HostApp host_;
    Bridge bridge_;
};

}  // namespace velmorant::fuzz
