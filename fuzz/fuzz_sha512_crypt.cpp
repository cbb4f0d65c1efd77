// Fuzzes the "$6$" password hash: the setting reader on any text, and whole
// hashes where the rounds stay small. The first byte splits key from setting.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "lib/sha512_crypt.h"

// Splits the input into a key and a setting, checks the limits of a parsed setting, then hashes
// the key and verifies it against its own result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 512)
        return 0;
    // The key length is capped at what follows the first byte: 200 in an 11-byte input gives a
    // 10-byte key and an empty setting.
    size_t key_size = data[0] < size - 1 ? data[0] : size - 1;
    std::string_view key(reinterpret_cast<const char *>(data + 1), key_size);
    std::string_view setting(reinterpret_cast<const char *>(data + 1 + key_size), size - 1 - key_size);

    sha512_crypt_setting s;
    if (!sha512_crypt_parse(setting, s))
        return 0;
    if (s.rounds < sha512_crypt_rounds_min || s.rounds > sha512_crypt_rounds_max ||
        s.salt.size() > sha512_crypt_salt_max || s.salt.find_first_of(std::string_view("$\0", 2)) != std::string_view::npos)
        __builtin_trap();
    // Rounds set the cost of a hash, so larger accepted settings stop after the parse checks.
    if (s.rounds > 2000)
        return 0;

    char out[sha512_crypt_size];
    if (!sha512_crypt(key, setting, out))
        __builtin_trap();
    std::string_view hash(out);
    // The digest's alphabet has no dollar sign, so the last one precedes it; 512 bits at 6 per
    // character take 86 characters.
    size_t hash_start = hash.rfind('$') + 1;
    if (!hash.starts_with(sha512_crypt_prefix) || hash.size() - hash_start != 86 ||
        hash.substr(hash_start).find_first_not_of("./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") !=
            std::string_view::npos ||
        !sha512_crypt_matches(key, hash))
        __builtin_trap();
    return 0;
}
