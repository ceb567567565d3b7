// Test shim, preloaded into korvan by the end-to-end tests: the reverse
// lookup of the address in SLOW_LOOKUP_ADDR takes SLOW_LOOKUP_SECONDS and
// then fails, as with a resolver that does not answer (each such lookup
// first adds a byte to the file SLOW_LOOKUP_MARK, when set); every other
// lookup goes to the C library. Built without sanitizers, so it can come first.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

typedef int (*getnameinfo_fn)(const struct sockaddr *, socklen_t, char *, socklen_t, char *,
                              socklen_t, int);

extern "C" int getnameinfo(const struct sockaddr *sa, socklen_t salen, char *host,
                           socklen_t hostlen, char *serv, socklen_t servlen, int flags)
{
    const char *slow = getenv("SLOW_LOOKUP_ADDR");
    struct in_addr want;
    if (slow && sa && sa->sa_family == AF_INET && inet_pton(AF_INET, slow, &want) == 1 &&
        ((const struct sockaddr_in *)sa)->sin_addr.s_addr == want.s_addr) {
        const char *mark = getenv("SLOW_LOOKUP_MARK");
        int fd = mark ? open(mark, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
        if (fd >= 0) {
            (void)!write(fd, "x", 1);
            close(fd);
        }
        const char *secs = getenv("SLOW_LOOKUP_SECONDS");
        sleep(secs ? (unsigned)atoi(secs) : 10);
        return EAI_AGAIN;
    }
    static getnameinfo_fn real = (getnameinfo_fn)dlsym(RTLD_NEXT, "getnameinfo");
    return real ? real(sa, salen, host, hostlen, serv, servlen, flags) : EAI_FAIL;
}
