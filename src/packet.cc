/*
 * Allocates payload buffers and builds the header that goes before a payload.
 */
#include "config.h"

#include "packet.h"

#include <cerrno>
#include <cstring>

#include "netjunk.h"
#include "util.h"

packet new_packet(size_t len) {
    packet p;
    p.len = len;
    if (len > 0) {
        p.data.reset(static_cast<unsigned char*>(std::malloc(len)));
        if (!p.data) {
            fatal("malloc() failed: %s\n", strerror(errno != 0 ? errno : ENOMEM));
        }
    }
    return p;
}

void packet_header(const packet& p, unsigned char header[packet_header_len]) {
    // The length is written first because the check byte is computed from its four bytes.
    write_p4_long(header + 1, static_cast<uint32_t>(p.len));
    header[0] = p4_checksum(header + 1);
}
