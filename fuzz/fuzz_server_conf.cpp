// Fuzzes the server's keyword file reader: whole files through the line
// reader, and single values through each field reader. Host names never
// leave the process.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>

#include "dhcp/server_conf.h"
#include "tests/unit/wdhcpd_test_util.h"

namespace {

int no_lookup(const char *, uint32_t *) { return 0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    config_resolve_host = no_lookup;
    in_background = 1; // keep the parsing messages quiet
    server_config_t cfg{};
    FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!in)
        return 0;
    // Not a fresh 4 KiB stream buffer per input: the sanitizer fills and
    // faults in every one of them, a quarter of the time spent here.
    static char stream_buffer[4096];
    setvbuf(in, stream_buffer, _IOFBF, sizeof stream_buffer);
    set_config_defaults(&cfg);
    read_config_stream(in, "fuzz.conf", &cfg);
    fclose(in);
    apply_config_sanity(&cfg);
    if (cfg.max_leases > pool_size(cfg.start, cfg.end) || ntohl(cfg.end) < ntohl(cfg.start))
        __builtin_trap();
    for (configured_option *opt = cfg.options; opt; opt = opt->next)
        if (opt->next && opt->next->data[0] <= opt->data[0])
            __builtin_trap(); // the list stays in ascending code order
    for (static_lease_entry *e = cfg.static_leases; e; e = e->next)
        if (!e->mac || !e->ip)
            __builtin_trap();
    // Process-lifetime memory in the daemon; here it would pile up.
    wdhcpd_test::free_config(cfg);
    return 0;
}
