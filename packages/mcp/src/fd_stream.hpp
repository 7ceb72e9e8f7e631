#pragma once
// Stream buffers straight on file descriptors. The output side is unbuffered, so each reply line handed
// over in one piece leaves in one write(2); the input side reports a failing read(2) by throwing, which
// the istream turns into badbit, so a read error is told apart from the end of input.

#include <streambuf>

namespace quenlark_mcp {

class FdInBuf final : public std::streambuf {
 public:
  explicit FdInBuf(int fd) : fd_(fd) {}

 protected:
  int_type underflow() override;

 private:
  int fd_;
  char buffer_[1 << 16];
};

class FdOutBuf final : public std::streambuf {
 public:
  explicit FdOutBuf(int fd) : fd_(fd) {}

 protected:
  std::streamsize xsputn(const char *data, std::streamsize size) override;
  int_type overflow(int_type ch) override;

 private:
  int fd_;
};

}  // namespace quenlark_mcp
