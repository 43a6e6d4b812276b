// Stands for a library that another user left in a folder where the app may be started, under the
// core library's file name. Loading it is enough to run its constructor, which writes a marker
// file where VARNIK_TEST_PLANTED_MARKER says, so that a test sees whether anything loaded it.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void leaveMarker() {
    const char* marker = ::getenv("VARNIK_TEST_PLANTED_MARKER");
    if (marker == nullptr) {
        return;
    }
    const int fd = ::open(marker, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        [[maybe_unused]] const auto written = ::write(fd, "ran\n", 4);
        ::close(fd);
    }
}
