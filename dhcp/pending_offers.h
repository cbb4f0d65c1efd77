// Answers that wait for their address probe: OFFERs, and the answers to
// REQUESTs for addresses the table does not know. The server keeps serving
// while a probe's second runs; a message's handling is run again whenever one
// of its probes ends, with every verdict learnt so far, until it needs no
// probe it has not had: then it is answered exactly as if it had waited in line.
// Nothing here touches a socket or a clock; callers pass times in.
#pragma once
#include <cstdint>

#include "dhcp/common.h"

constexpr int PENDING_OFFERS_MAX = 32;
constexpr int PROBE_VERDICTS_MAX = 8;

struct probe_verdict {
    uint32_t addr; // network order
    bool in_use;
};

struct pending_offer {
    bool used;
    bool request;         // message is a REQUEST, else a DISCOVER
    dhcp_packet message;  // the client's latest DISCOVER or REQUEST
    uint32_t probing;     // address under probe (network order), 0 when none runs
    int64_t deadline;     // monotonic ms at which silence means "free"
    probe_verdict verdicts[PROBE_VERDICTS_MAX];
    int verdict_count;
};

// The search's answer for one address, as check_ip gives it.
enum : int {
    PROBE_FREE = 0,
    PROBE_IN_USE = 1,
    PROBE_STARTED = 2, // unknown yet: a probe must run first
};

// The offer waiting for this client hardware address, or nullptr.
pending_offer *pending_find(pending_offer *table, int count, const uint8_t *chaddr);
// An unused entry, or nullptr when every one waits.
pending_offer *pending_free_slot(pending_offer *table, int count);
// Fills a fresh entry for a DISCOVER, or a REQUEST when request is set.
void pending_start(pending_offer *offer, const dhcp_packet *message, bool request = false);
// Whether another offer than self is probing addr: its address must not be
// handed to a second client meanwhile.
bool pending_probing(const pending_offer *table, int count, uint32_t addr, const pending_offer *self);
// What the search learns about addr: a verdict already had, PROBE_IN_USE while
// another offer probes it, else PROBE_STARTED (the caller starts the probe).
int pending_verdict(const pending_offer *table, int count, const pending_offer *self, uint32_t addr);
// Keeps a verdict (the oldest goes when all places are taken).
void pending_learn(pending_offer *offer, uint32_t addr, bool in_use);
// The earliest deadline of a running probe, or -1 when none runs (so also
// whether any runs).
int64_t pending_next_deadline(const pending_offer *table, int count);
