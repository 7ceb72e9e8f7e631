/*
 * Carries bytes between C++ streams and file descriptors, repeating calls that a signal
 * interrupted.
 */
#include "fd_stream.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quenlark_mcp {

FdInBuf::int_type FdInBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
    if (got > 0) {
      setg(buffer_, buffer_, buffer_ + got);
      return traits_type::to_int_type(*gptr());
    }
    if (got == 0) return traits_type::eof();
    if (errno != EINTR) throw std::system_error(errno, std::generic_category());
  }
}

std::streamsize FdOutBuf::xsputn(const char *data, std::streamsize size) {
  std::streamsize done = 0;
  while (done < size) {
    const ssize_t wrote = ::write(fd_, data + done, static_cast<std::size_t>(size - done));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A short write is continued: if 4 of 10 bytes went out, the next call offers the other 6.
    done += wrote;
  }
  // After an error this is less than size, which the ostream turns into badbit.
  return done;
}

FdOutBuf::int_type FdOutBuf::overflow(int_type ch) {
  // There is no character to write, and not_eof reports success.
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const char c = traits_type::to_char_type(ch);
  return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
}

}  // namespace quenlark_mcp
