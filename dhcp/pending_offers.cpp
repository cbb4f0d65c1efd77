// The table of answers that wait for their address probe.
#include "dhcp/pending_offers.h"

#include <cstring>

// Compares all 16 bytes of chaddr, so the caller must supply that many. Free entries are skipped
// because they keep their old message.
pending_offer *pending_find(pending_offer *table, int count, const uint8_t *chaddr)
{
    for (int i = 0; i < count; ++i)
        if (table[i].used && memcmp(table[i].message.chaddr, chaddr, 16) == 0)
            return &table[i];
    return nullptr;
}

pending_offer *pending_free_slot(pending_offer *table, int count)
{
    for (int i = 0; i < count; ++i)
        if (!table[i].used)
            return &table[i];
    return nullptr;
}

// Clearing the entry also drops the previous client's verdicts and leaves no probe running.
void pending_start(pending_offer *offer, const dhcp_packet *message, bool request)
{
    memset(offer, 0, sizeof *offer);
    offer->used = true;
    offer->request = request;
    offer->message = *message;
}

// addr must not be 0: a used entry with no running probe holds 0 and would match.
bool pending_probing(const pending_offer *table, int count, uint32_t addr, const pending_offer *self)
{
    for (int i = 0; i < count; ++i)
        if (&table[i] != self && table[i].used && table[i].probing == addr)
            return true;
    return false;
}

// The entry's own verdicts come first, so a rerun after a probe gets its result instead of
// starting another. Another entry's probe is reported as in use but not stored, so a later run can
// ask again.
int pending_verdict(const pending_offer *table, int count, const pending_offer *self, uint32_t addr)
{
    for (int i = 0; i < self->verdict_count; ++i)
        if (self->verdicts[i].addr == addr)
            return self->verdicts[i].in_use ? PROBE_IN_USE : PROBE_FREE;
    if (pending_probing(table, count, addr, self))
        return PROBE_IN_USE;
    return PROBE_STARTED;
}

void pending_learn(pending_offer *offer, uint32_t addr, bool in_use)
{
    for (int i = 0; i < offer->verdict_count; ++i)
        if (offer->verdicts[i].addr == addr) {
            offer->verdicts[i].in_use = in_use;
            return;
        }
    if (offer->verdict_count == PROBE_VERDICTS_MAX) {
        // Verdicts stay in order of arrival, so index 0 is the oldest. With 8 held, seven move
        // down and the new one goes to index 7.
        memmove(offer->verdicts, offer->verdicts + 1, sizeof offer->verdicts - sizeof offer->verdicts[0]);
        --offer->verdict_count;
    }
    offer->verdicts[offer->verdict_count++] = {addr, in_use};
}

int64_t pending_next_deadline(const pending_offer *table, int count)
{
    int64_t next = -1;
    // A negative next means no probe has been found yet, so the first running one is taken
    // whatever its deadline.
    for (int i = 0; i < count; ++i)
        if (table[i].used && table[i].probing && (next < 0 || table[i].deadline < next))
            next = table[i].deadline;
    return next;
}
