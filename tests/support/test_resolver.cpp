// A getaddrinfo for tests, loaded with LD_PRELOAD, so that no name a test
// uses reaches the machine's resolver:
// - numeric addresses and "localhost" go to the C library, as numbers only
//   or through the hosts file;
// - a name listed in TEST_RESOLVER_SLOW ("NAME=SECONDS,NAME=SECONDS") is
//   answered with 127.0.0.1 after that many seconds (a slow DNS server);
// - any other name is unknown (EAI_NONAME) at once.
#include <dlfcn.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace {

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

GetAddrInfo real_getaddrinfo() {
    static GetAddrInfo real = reinterpret_cast<GetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return real;
}

// The delay for name in TEST_RESOLVER_SLOW, or -1 when it is not listed.
double slow_seconds(const char* name) {
    const char* list = getenv("TEST_RESOLVER_SLOW");
    size_t len = strlen(name);
    while (list != nullptr && *list != '\0') {
        const char* eq = strchr(list, '=');
        if (eq == nullptr) {
            break;
        }
        if (static_cast<size_t>(eq - list) == len && strncmp(list, name, len) == 0) {
            return atof(eq + 1);
        }
        list = strchr(eq, ',');
        list = list == nullptr ? nullptr : list + 1;
    }
    return -1;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    GetAddrInfo real = real_getaddrinfo();
    if (node == nullptr || strcmp(node, "localhost") == 0) {
        return real(node, service, hints, res);
    }
    addrinfo numeric = {};
    if (hints != nullptr) {
        numeric = *hints;
    }
    numeric.ai_flags |= AI_NUMERICHOST;
    double delay = slow_seconds(node);
    if (delay >= 0) {
        timespec ts{static_cast<time_t>(delay), static_cast<long>((delay - static_cast<time_t>(delay)) * 1e9)};
        while (nanosleep(&ts, &ts) != 0) {
        }
        return real("127.0.0.1", service, &numeric, res);
    }
    return real(node, service, &numeric, res);
}
