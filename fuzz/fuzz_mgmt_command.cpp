// Fuzzes the check of a command message from the management daemon: any
// bytes of any count, within the queue's largest message.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dhcp/mgmt_link.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > MGMT_TEXT_MAX)
        return 0;
    auto *msg = new mgmt_msg;
    memset(msg, 0, sizeof *msg);
    // The queue fills the text after the type word.
    memcpy(reinterpret_cast<uint8_t *>(msg) + sizeof msg->mtype, data, size);
    int command = parse_mgmt_command(msg, ssize_t(size));
    if (command > 255)
        __builtin_trap();
    delete msg;
    return 0;
}
