// Fuzzes control-channel datagrams: the input is one request (user, letter and
// arguments separated by \x01) handed to handle_request as the control thread
// would, from a local peer that the control access file allows everything.
// The shut-down and abort letters are left out (they end the process).
#include "fuzz/fuzz_server.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include "support/sizes.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_server_setup(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (size_t)DATAGRAM_SIZE)
        return 0;   // more than one datagram the loop reads
    const uint8_t *sep = (const uint8_t *)memchr(data, 1, size);
    if (sep && sep + 1 < data + size && (sep[1] == 'q' || sep[1] == 'x'))
        return 0;
    std::string buf((const char *)data, size);
    buf.push_back('\0');
    struct sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(0x7f000001u);
    peer.sin_port = htons(40000);
    std::string reply;
    bool refused = false;
    if (handle_request(buf.data(), (int)size, &peer, &reply, &refused)) {
        if (reply.empty() || reply[0] < '0' || reply[0] > '9' || (reply.size() > 1 && reply[1] != ' '))
            abort();   // every reply opens with its status digit
    }
    fuzz_server_reset();
    return 0;
}
