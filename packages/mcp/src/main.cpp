// quenlark-mcp: the tool server that an assistant client starts as a child process.

#include <unistd.h>

#include <csignal>
#include <istream>
#include <ostream>

#include "fd_stream.hpp"
#include "server.hpp"

int main() {
  // A client that goes away must end the loop through a failed write (status 0), not kill us by SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  // Under a file-size limit a long note must fail its write ("File too large") and get an answer, not end
  // the process half-way through with the temporary file left behind.
  std::signal(SIGXFSZ, SIG_IGN);

  quenlark_mcp::FdInBuf in_buf(STDIN_FILENO);
  quenlark_mcp::FdOutBuf out_buf(STDOUT_FILENO);
  quenlark_mcp::FdOutBuf err_buf(STDERR_FILENO);
  std::istream in(&in_buf);
  std::ostream out(&out_buf);
  std::ostream err(&err_buf);
  return quenlark_mcp::run(in, out, err);
}
