#pragma once
// Every timeout, window and pause of the connector, in one place. The values
// here are the shipped ones; test builds shorten the long windows.
#include <chrono>

namespace velmorant {

using Seconds = std::chrono::duration<double>;

struct Timings {
    // A status probe gets one second for the whole exchange.
    std::chrono::milliseconds statusTimeout{1000};
    // An MCP request fails only when no data arrives for an hour; there is no
    // limit on its total duration (long tool calls and event streams).
    std::chrono::milliseconds mcpInactivity{3600 * 1000};
    // Discovery without auto-launch looks for three seconds.
    Seconds discoveryWindowWithoutLaunch{3.0};
    // How long startup waits for a launched app (discovery and override port).
    Seconds startupLaunchWindow{30.0};
    // How long a recovery waits for the relaunched app.
    Seconds recoveryWindow{30.0};
    // Pause between two scans of the ports.
    std::chrono::milliseconds scanPause{500};

    // When startup gives up, the client's opening request ("initialize",
    // "server/discover") is waited for this long, to answer it with the
    // reason before the process ends: a host shows that answer, while it
    // shows only "connection closed" for a server that ended in silence.
    std::chrono::milliseconds openingRequestWait{2000};

    // At the end of input the answers still under way are relayed for this
    // long at most: a client that closes our input is shutting down, and
    // MCP clients end a server that has not exited soon after. Then every
    // stream is closed.
    std::chrono::milliseconds endOfInputGrace{2000};
    // Then the session is closed with a DELETE, waited for this long at most.
    std::chrono::milliseconds sessionCloseWait{200};
    // An event stream the app ended before the answer is taken up again after
    // the app's "retry:", or this long when it gave none; a few times at most.
    std::chrono::milliseconds resumeDelay{1000};
    int resumeAttempts = 3;
    // The standalone stream, ended while the session lives, is reopened after
    // the app's "retry:" (never sooner than the floor, so an app that closes
    // it at once cannot make the connector spin), or after a back-off that
    // doubles from the first to the last value and starts afresh after an
    // open that succeeded.
    std::chrono::milliseconds reopenFloor{100};
    std::chrono::milliseconds reopenFirst{1000};
    std::chrono::milliseconds reopenLast{30000};
    // The longest "retry:" the app can ask for, for the standalone stream and
    // for taking up an answer alike; a larger value counts as this one. It
    // keeps every pause finite and the arithmetic on it clear of overflow.
    static constexpr std::chrono::milliseconds retryCeiling{60000};
};

// The memory of large answers is kept for the next one, and given back to the
// system once no large answer has come for this long.
inline constexpr std::chrono::milliseconds freeMemoryReturnDelay{1000};

}  // namespace velmorant
