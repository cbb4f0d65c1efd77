// SHA-512 and the SHA-512-based crypt of "$6$" password hashes, so that a
// build without a C library crypt() can still check the passwords a device
// stores. Pure functions on fixed buffers: no allocation, no system calls.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr size_t sha512_digest_size = 64;
constexpr size_t sha512_block_size = 128;

struct sha512_context {
    uint64_t state[8];
    uint64_t length; // bytes hashed so far
    uint8_t block[sha512_block_size];
    size_t used; // bytes waiting in block
};

void sha512_init(sha512_context &ctx);
void sha512_update(sha512_context &ctx, const void *data, size_t size);
// Ends the hash; the context must be started again before further use.
void sha512_final(sha512_context &ctx, uint8_t (&digest)[sha512_digest_size]);
void sha512(const void *data, size_t size, uint8_t (&digest)[sha512_digest_size]);

constexpr std::string_view sha512_crypt_prefix = "$6$";
constexpr unsigned long sha512_crypt_rounds_default = 5000;
constexpr unsigned long sha512_crypt_rounds_min = 1000;
constexpr unsigned long sha512_crypt_rounds_max = 999999999;
constexpr size_t sha512_crypt_salt_max = 16;
// "$6$rounds=999999999$", 16 salt characters, "$", 86 characters of hash and
// the terminator.
constexpr size_t sha512_crypt_size = 3 + 17 + sha512_crypt_salt_max + 1 + 86 + 1;

// What a "$6$" setting asks for. A "rounds=N$" field counts only when N is
// all digits followed by '$'; N is then held to the allowed range. Otherwise
// the text is salt.
struct sha512_crypt_setting {
    unsigned long rounds;
    bool rounds_given; // the result then names its rounds
    std::string_view salt; // at most sha512_crypt_salt_max bytes, no '$' or zero byte
};

// False when setting does not start with "$6$". Anything after the salt (a
// stored hash) is ignored.
bool sha512_crypt_parse(std::string_view setting, sha512_crypt_setting &out);

// Writes the full "$6$..." hash of key under setting to out (terminated);
// false (out empty) when setting is not a "$6$" one. The work grows with
// the rounds and with the square of the key's length.
bool sha512_crypt(std::string_view key, std::string_view setting, char (&out)[sha512_crypt_size]);

// True when key hashes to exactly the stored "$6$" hash. The comparison
// takes the same time wherever the two first differ.
bool sha512_crypt_matches(std::string_view key, std::string_view stored);
