/*
 * Computes SHA-512 over a stream of data and builds the iterated "$6$" password hash on it. A
 * context is started, fed in pieces of any size and finished; full 128-byte blocks are folded into
 * its eight state words by compress. sha512_crypt parses the setting, derives one digest from the
 * key and one from the salt, chains a result digest through all the rounds and encodes it as text.
 * sha512_crypt_matches uses the stored hash itself as the setting, recomputes the text and
 * compares.
 */
#include "lib/sha512_crypt.h"

#include <cstring>

namespace {

// One word for each round of compress, fixed by the SHA-512 standard; an altered digit would make
// stored hashes stop matching.
constexpr uint64_t round_constants[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

constexpr uint64_t initial_state[8] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

// n must stay within 1 to 63, as a shift by 0 - or 64 - bits on the other side would be undefined
// for a 64-bit word; the calls here use 1 to 61.
constexpr uint64_t rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// The hash is defined on big-endian words whatever the machine's order.
uint64_t load_be64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | p[i];
    return v;
}

void store_be64(uint8_t *p, uint64_t v)
{
    // Runs from the last byte to the first because the lowest eight bits of v are taken first.
    for (int i = 7; i >= 0; --i, v >>= 8)
        p[i] = static_cast<uint8_t>(v);
}

void compress(uint64_t (&state)[8], const uint8_t *block)
{
    uint64_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = load_be64(block + 8 * i);
    // Each further word is built from words 2, 7, 15 and 16 places back, so the schedule has to be
    // filled in ascending order.
    for (int i = 16; i < 80; ++i) {
        uint64_t s0 = rotr(w[i - 15], 1) ^ rotr(w[i - 15], 8) ^ (w[i - 15] >> 7);
        uint64_t s1 = rotr(w[i - 2], 19) ^ rotr(w[i - 2], 61) ^ (w[i - 2] >> 6);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 80; ++i) {
        // The bits of e choose between f and g here; in t2 each bit is the majority of a, b and c.
        uint64_t t1 = h + (rotr(e, 14) ^ rotr(e, 18) ^ rotr(e, 41)) + ((e & f) ^ (~e & g)) + round_constants[i] + w[i];
        uint64_t t2 = (rotr(a, 28) ^ rotr(a, 34) ^ rotr(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
        // The variables move down one place, starting from h so that each takes its neighbour's
        // old value. e needs the old d, so it is set before d is replaced.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The block's outcome is added to the previous state instead of replacing it, which chains the
    // blocks together.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
    // The schedule begins with a plain copy of the block, which may hold password bytes.
    // explicit_bzero is not optimized away as a memset of a dying array could be.
    explicit_bzero(w, sizeof w);
}

} // namespace

void sha512_init(sha512_context &ctx)
{
    memcpy(ctx.state, initial_state, sizeof ctx.state);
    ctx.length = 0;
    ctx.used = 0;
}

// Between calls used is below the block size, which sha512_final relies on. With 100 bytes waiting
// and 200 new ones, 28 complete the block, 128 are hashed straight from data and 44 are kept.
void sha512_update(sha512_context &ctx, const void *data, size_t size)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    ctx.length += size;
    if (ctx.used) {
        size_t take = sha512_block_size - ctx.used < size ? sha512_block_size - ctx.used : size;
        memcpy(ctx.block + ctx.used, p, take);
        ctx.used += take;
        p += take;
        size -= take;
        // A block that is still short means that all the input has been taken.
        if (ctx.used < sha512_block_size)
            return;
        compress(ctx.state, ctx.block);
        ctx.used = 0;
    }
    // Whole blocks are hashed from the caller's memory without a copy through ctx.block.
    for (; size >= sha512_block_size; p += sha512_block_size, size -= sha512_block_size)
        compress(ctx.state, p);
    if (size)
        memcpy(ctx.block, p, size);
    ctx.used = size;
}

void sha512_final(sha512_context &ctx, uint8_t (&digest)[sha512_digest_size])
{
    // A one bit, zeros, and the length in bits as a 128-bit number.
    uint64_t bits_high = ctx.length >> 61;
    // The byte count times eight can need 67 bits; the top three are in bits_high.
    uint64_t bits_low = ctx.length << 3;
    // There is always room for this byte, since at most 127 are waiting.
    ctx.block[ctx.used++] = 0x80;
    // The last 16 bytes are reserved for the length. After 111 waiting bytes the marker makes 112
    // and all fits in one block; after 112 it makes 113 and the padding runs into a second block.
    if (ctx.used > sha512_block_size - 16) {
        memset(ctx.block + ctx.used, 0, sha512_block_size - ctx.used);
        compress(ctx.state, ctx.block);
        ctx.used = 0;
    }
    memset(ctx.block + ctx.used, 0, sha512_block_size - 16 - ctx.used);
    store_be64(ctx.block + sha512_block_size - 16, bits_high);
    store_be64(ctx.block + sha512_block_size - 8, bits_low);
    compress(ctx.state, ctx.block);
    for (int i = 0; i < 8; ++i)
        store_be64(digest + 8 * i, ctx.state[i]);
    // Clears the state and the last input bytes, which is why the context cannot simply be
    // continued.
    explicit_bzero(&ctx, sizeof ctx);
}

void sha512(const void *data, size_t size, uint8_t (&digest)[sha512_digest_size])
{
    sha512_context ctx;
    sha512_init(ctx);
    sha512_update(ctx, data, size);
    sha512_final(ctx, digest);
}

namespace {

constexpr std::string_view rounds_prefix = "rounds=";

constexpr char crypt_alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Adds the first size bytes of digest repeated without end.
void update_repeated(sha512_context &ctx, const uint8_t (&digest)[sha512_digest_size], size_t size)
{
    // A size of 150 adds 64, 64 and 22 bytes. A size of exactly 64 skips the loop and is added
    // whole by the last call.
    for (; size > sha512_digest_size; size -= sha512_digest_size)
        sha512_update(ctx, digest, sha512_digest_size);
    sha512_update(ctx, digest, size);
}

// Appends count characters for the 24-bit number value, lowest six bits
// first.
char *put_base64(char *out, uint32_t value, int count)
{
    // Value 200 with count 2 gives index 8, then 200 >> 6 = 3, so the characters "61".
    for (; count > 0; --count, value >>= 6)
        *out++ = crypt_alphabet[value & 0x3f];
    return out;
}

char *put_decimal(char *out, unsigned long value)
{
    // Digits come out lowest first and are copied back in reverse; 20 places hold the largest
    // 64-bit number. The do loop makes zero print as "0".
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (n)
        *out++ = digits[--n];
    return out;
}

} // namespace

bool sha512_crypt_parse(std::string_view setting, sha512_crypt_setting &out)
{
    if (!setting.starts_with(sha512_crypt_prefix))
        return false;
    std::string_view rest = setting.substr(sha512_crypt_prefix.size());
    out.rounds = sha512_crypt_rounds_default;
    out.rounds_given = false;
    if (rest.starts_with(rounds_prefix)) {
        std::string_view number = rest.substr(rounds_prefix.size());
        size_t digits = 0;
        uint64_t rounds = 0; // wider than the largest count times ten
        // Beyond the largest allowed count the value only needs to stay large.
        for (; digits < number.size() && number[digits] >= '0' && number[digits] <= '9'; ++digits)
            rounds = rounds > sha512_crypt_rounds_max ? rounds : rounds * 10 + (number[digits] - '0');
        // "rounds=10$ab" gives 1000 rounds, after the lower limit, and the salt "ab".
        // "rounds=abc$" fails this test, so rest is unchanged and the salt becomes "rounds=abc".
        if (digits && digits < number.size() && number[digits] == '$') {
            out.rounds = rounds < sha512_crypt_rounds_min   ? sha512_crypt_rounds_min
                         : rounds > sha512_crypt_rounds_max ? sha512_crypt_rounds_max
                                                            : static_cast<unsigned long>(rounds);
            out.rounds_given = true;
            rest = number.substr(digits + 1);
        }
    }
    // Salt ends at '$', and as in a C string at a zero byte.
    size_t salt_size = 0;
    while (salt_size < rest.size() && rest[salt_size] != '$' && rest[salt_size] != '\0')
        ++salt_size;
    // The salt is a view into setting, so the setting's text must outlive out. Characters beyond
    // the sixteenth are dropped without an error.
    out.salt = rest.substr(0, salt_size < sha512_crypt_salt_max ? salt_size : sha512_crypt_salt_max);
    return true;
}

bool sha512_crypt(std::string_view key, std::string_view setting, char (&out)[sha512_crypt_size])
{
    // Set before parsing so that a refused setting leaves an empty string.
    out[0] = '\0';
    sha512_crypt_setting s;
    if (!sha512_crypt_parse(setting, s))
        return false;
    const size_t key_size = key.size();
    const size_t salt_size = s.salt.size();

    // B = H(key salt key).
    sha512_context ctx;
    uint8_t alternate[sha512_digest_size];
    sha512_init(ctx);
    sha512_update(ctx, key.data(), key_size);
    sha512_update(ctx, s.salt.data(), salt_size);
    sha512_update(ctx, key.data(), key_size);
    sha512_final(ctx, alternate);

    // A = H(key salt, as many bytes of B as the key has, then for each bit
    // of the key's length, lowest first: B when set, the key when clear).
    uint8_t result[sha512_digest_size];
    sha512_init(ctx);
    sha512_update(ctx, key.data(), key_size);
    sha512_update(ctx, s.salt.data(), salt_size);
    update_repeated(ctx, alternate, key_size);
    // A key of 5 bytes, binary 101, adds B, the key, then B. An empty key adds nothing.
    for (size_t n = key_size; n; n >>= 1) {
        if (n & 1)
            sha512_update(ctx, alternate, sizeof alternate);
        else
            sha512_update(ctx, key.data(), key_size);
    }
    sha512_final(ctx, result);

    // The key's stand-in: H(key repeated once per key byte), stretched to
    // the key's length.
    uint8_t key_digest[sha512_digest_size];
    sha512_init(ctx);
    for (size_t n = 0; n < key_size; ++n)
        sha512_update(ctx, key.data(), key_size);
    sha512_final(ctx, key_digest);

    // The salt's stand-in: H(salt repeated 16 + A[0] times), cut to the
    // salt's length.
    uint8_t salt_digest[sha512_digest_size];
    sha512_init(ctx);
    // Between 16 and 271 repeats, depending on the first byte of A.
    for (unsigned n = 0; n < 16u + result[0]; ++n)
        sha512_update(ctx, s.salt.data(), salt_size);
    sha512_final(ctx, salt_digest);

    // Even rounds begin with the previous result and end with the key digest, odd rounds the other
    // way round. The salt is left out when the round is a multiple of 3, the extra key digest when
    // it is a multiple of 7. So round 0 hashes result, key; round 1 hashes key, salt, key, result.
    for (unsigned long round = 0; round < s.rounds; ++round) {
        sha512_init(ctx);
        if (round & 1)
            update_repeated(ctx, key_digest, key_size);
        else
            sha512_update(ctx, result, sizeof result);
        // No repetition is needed here: the salt has at most 16 bytes and the digest 64.
        if (round % 3)
            sha512_update(ctx, salt_digest, salt_size);
        if (round % 7)
            update_repeated(ctx, key_digest, key_size);
        if (round & 1)
            sha512_update(ctx, result, sizeof result);
        else
            update_repeated(ctx, key_digest, key_size);
        // result is input and output of a round, so it may be overwritten only after the updates
        // have consumed it.
        sha512_final(ctx, result);
    }

    char *p = out;
    memcpy(p, sha512_crypt_prefix.data(), sha512_crypt_prefix.size());
    p += sha512_crypt_prefix.size();
    // The count written is the one after limiting: "rounds=10$" comes out as "rounds=1000$". A
    // stored hash that names an out-of-range count therefore cannot match its own recomputation.
    if (s.rounds_given) {
        memcpy(p, rounds_prefix.data(), rounds_prefix.size());
        p = put_decimal(p + rounds_prefix.size(), s.rounds);
        *p++ = '$';
    }
    memcpy(p, s.salt.data(), salt_size);
    p += salt_size;
    *p++ = '$';
    // Bytes i, i + 21 and i + 42 make four characters, their order turning
    // by one each time; the last byte makes two.
    for (int i = 0; i < 21; ++i) {
        uint8_t t[3] = {result[i], result[i + 21], result[i + 42]};
        // For i = 1 the order is bytes 22, 43, 1, with byte 22 in the highest bits.
        int first = i % 3;
        p = put_base64(p, uint32_t(t[first]) << 16 | uint32_t(t[(first + 1) % 3]) << 8 | t[(first + 2) % 3], 4);
    }
    // 21 groups of four and these two make the 86 characters of the hash.
    p = put_base64(p, result[63], 2);
    *p = '\0';

    explicit_bzero(alternate, sizeof alternate);
    explicit_bzero(result, sizeof result);
    explicit_bzero(key_digest, sizeof key_digest);
    explicit_bzero(salt_digest, sizeof salt_digest);
    return true;
}

bool sha512_crypt_matches(std::string_view key, std::string_view stored)
{
    char computed[sha512_crypt_size];
    if (!sha512_crypt(key, stored, computed))
        return false;
    // The length of a hash is no secret; its bytes are compared in full.
    size_t size = strlen(computed);
    // A length mismatch is recorded here rather than returned, and the loop bounds keep both texts
    // from being read past their ends.
    unsigned difference = size != stored.size();
    // Differences are gathered with OR and the loop has no early exit, so its duration does not
    // tell how many leading characters agree.
    for (size_t i = 0; i < size && i < stored.size(); ++i)
        difference |= static_cast<unsigned char>(computed[i] ^ stored[i]);
    explicit_bzero(computed, sizeof computed);
    return difference == 0;
}
