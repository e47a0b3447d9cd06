// Linked only into the static program, in place of glibc's host and service
// lookups (the link wraps getaddrinfo and getnameinfo). Those go through NSS,
// which loads shared modules at run time: a static file that must start on a
// router or in any container image cannot carry them. Nothing of ours resolves
// a name (every socket is a Unix socket); only Asio's resolver, compiled with
// the rest of Asio, refers to these, and it is never called.
#include <netdb.h>

#include <cerrno>

extern "C" int __wrap_getaddrinfo(const char*, const char*, const addrinfo*, addrinfo**) {
  errno = ENOSYS;
  return EAI_SYSTEM;
}

extern "C" int __wrap_getnameinfo(const sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int) {
  errno = ENOSYS;
  return EAI_SYSTEM;
}
