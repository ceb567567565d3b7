// Fuzzes the host, user and control access files: the input is written to a
// file (two names in turn, so every run re-reads it) and each check is made
// for a few hosts and users against it.
#include "fuzz/fuzz_util.h"
#include <arpa/inet.h>
#include "server/conn/access.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int turn = 0;
    turn ^= 1;
    std::string path = fuzz_write(turn ? "access_a" : "access_b", data, size);
    static const char *const hosts[] = {"news.example.com", "127.0.0.1", "10.1.2.3", "DEFAULT"};
    static const uint32_t addrs[] = {htonl(0x0a000001u), htonl(0x7f000001u), htonl(0x0a010203u),
                                     htonl(0xc0a80001u)};
    for (int i = 0; i < 4; i++) {
        access_perms perms{};
        if (host_access(path.c_str(), hosts[i], addrs[i], &perms) == 0)
            free_perms(&perms);
        else if (perms.read_groups || perms.nopost_groups)
            abort();   // a refusal leaves nothing allocated
        char letters[CTRL_LETTERS_SIZE];
        if (ctrl_perms_host(path.c_str(), hosts[i], addrs[i], i & 1 ? 0 : 65534, i & 1 ? "admin" : "",
                            letters) == 0 &&
            strnlen(letters, sizeof letters) >= sizeof letters)
            abort();
    }
    static const char *const users[][2] = {{"alice", "pw"}, {"bob", "*"}, {"", ""}, {"alice", "$1$x$y"}};
    for (auto &u : users) {
        access_perms perms{};
        user_access(path.c_str(), u[0], u[1], &perms);
        free_perms(&perms);
    }
    return 0;
}
