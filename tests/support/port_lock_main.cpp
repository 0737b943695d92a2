// main() of the end-to-end test programs. The candidate ports are fixed and
// shared by the whole machine, so every program that uses them (these tests,
// the interop suite, the benchmarks) first takes one machine-wide lock and
// holds it until it ends. CTest's RESOURCE_LOCK only orders one ctest run.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "support/ports.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    const int lock = ::open(velmorant::test::candidatePortsLock, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        std::perror(velmorant::test::candidatePortsLock);
        return 2;
    }
    return RUN_ALL_TESTS();
}
