// SPDX-License-Identifier: MIT
#include "tools/transports/capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "tools/errors.h"
#include "tools/interrupt.h"

namespace tool {

// Opens a file or takes standard input, and hands out its bytes until a read of 0 marks the end
// for good. Only a descriptor opened here is closed here.
CaptureTransport::CaptureTransport(const std::string& path)
    : fd_(path == "-" ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC)),
      owned_(path != "-"),
      name_(path == "-" ? "stdin" : path)
{
    if (fd_ < 0) throw BadInput(path + ": cannot read the capture: " + std::strerror(errno));
    // Zeroed so that a failed fstat leaves a mode that is not a regular file, and the descriptor
    // is polled.
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
        // The destructor does not run when a constructor throws, so the descriptor is closed by
        // hand.
        if (owned_) ::close(fd_);
        throw BadInput(path + ": cannot read the capture: is a directory");
    }
    stream_ = !S_ISREG(st.st_mode);
}

CaptureTransport::~CaptureTransport()
{
    if (owned_) ::close(fd_);
}

std::size_t CaptureTransport::read(unsigned char* buf, std::size_t cap)
{
    if (ended_) return 0;
    for (;;) {
        const ssize_t n = ::read(fd_, buf, cap);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
            ended_ = true;
            return 0;
        }
        // An interrupt returns 0 without setting ended_, so callers must ask ended() to tell it
        // from the end.
        if (errno == EINTR && interrupted()) return 0;
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), name_);
    }
}

void CaptureTransport::write_all(const unsigned char*, std::size_t)
{
    throw std::logic_error(name_ + ": a capture takes no bytes");
}

}  // namespace tool
