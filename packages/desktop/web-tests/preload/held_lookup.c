// Preloaded into the desktop program by program tests: a name server that stalls on one host name.
//
//   QUENLARK_HELD_NAME       the host name; its lookups answer as the loopback address 127.0.0.1
//   QUENLARK_HELD_NAME_FILE  while this file exists, a lookup of that name does not return
//
// A lookup that starts waiting writes "[held-lookup] <name> held" to standard error, so a test knows that one
// is under way; other names go to the C library's own lookup untouched.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

typedef int (*getaddrinfo_fn)(const char *, const char *, const struct addrinfo *, struct addrinfo **);

int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints, struct addrinfo **res) {
  const getaddrinfo_fn next = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
  if (next == NULL) return EAI_SYSTEM;
  const char *name = getenv("QUENLARK_HELD_NAME");
  if (node == NULL || name == NULL || *name == '\0' || strcasecmp(node, name) != 0) {
    return next(node, service, hints, res);
  }
  const char *hold = getenv("QUENLARK_HELD_NAME_FILE");
  if (hold != NULL && access(hold, F_OK) == 0) {
    fprintf(stderr, "[held-lookup] %s held\n", node);
    fflush(stderr);
    const struct timespec step = {0, 20 * 1000 * 1000};
    while (access(hold, F_OK) == 0) nanosleep(&step, NULL);
  }
  return next("127.0.0.1", service, hints, res);
}
