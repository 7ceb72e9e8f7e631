// Preloaded into the desktop program by program tests: a name server that stalls on one host name.
//
//   QUENLARK_HELD_NAME       the host name; its lookups answer as the loopback address 127.0.0.1
//   QUENLARK_HELD_NAME_FILE  while this file exists, a lookup of that name does not return
//
// A lookup that starts waiting writes "[held-lookup] <name> held" to standard error, so a test knows that one
// is under way; other names go to the C library's own lookup untouched.
#include <dlfcn.h>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

using getaddrinfo_fn = int (*)(const char *, const char *, const addrinfo *, addrinfo **);

bool held(const char *path) { return path != nullptr && access(path, F_OK) == 0; }

}  // namespace

extern "C" int getaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **res) {
  const auto next = reinterpret_cast<getaddrinfo_fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (next == nullptr) return EAI_SYSTEM;
  const char *name = std::getenv("QUENLARK_HELD_NAME");
  if (node == nullptr || name == nullptr || *name == '\0' || strcasecmp(node, name) != 0) {
    return next(node, service, hints, res);
  }
  const char *hold = std::getenv("QUENLARK_HELD_NAME_FILE");
  if (held(hold)) {
    std::fprintf(stderr, "[held-lookup] %s held\n", node);
    std::fflush(stderr);
    while (held(hold)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return next("127.0.0.1", service, hints, res);
}
