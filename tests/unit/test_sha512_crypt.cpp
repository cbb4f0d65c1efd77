/*
 * Checks SHA-512 and the "$6$" password hash built on it, from the inside out. First come plain
 * digests, computed in one call and again in pieces, then the parsing of settings into rounds and
 * salt, then whole hashes and their comparison with a stored one. Expected values are written out
 * in the tables; where the build has the C library's crypt(), libcrypt_hash gives a second opinion
 * on the same inputs. hash_of turns a refusal into text, so one string comparison covers both
 * outcomes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#if OMBRIX_WITH_CRYPT
#include <crypt.h>
#endif

#include "lib/sha512_crypt.h"

namespace {

std::string hex(const uint8_t (&digest)[sha512_digest_size])
{
    std::string text;
    char pair[3];
    for (uint8_t byte : digest) {
        snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

// The buffer is filled with 'X' first, so that a refusal which empties the output can be told from
// one which leaves it as it was. Callers that expect a refusal compare with "(refused)", which
// demands the emptied output.
std::string hash_of(std::string_view key, std::string_view setting)
{
    char out[sha512_crypt_size];
    memset(out, 'X', sizeof out);
    if (!sha512_crypt(key, setting, out))
        return out[0] == '\0' ? "(refused)" : "(refused, output left)";
    return out;
}

// What the C library makes of the same input, where this build has one;
// nullptr when it has none or refuses the setting.
const char *libcrypt_hash(const std::string &key, const std::string &setting)
{
#if OMBRIX_WITH_CRYPT
    // A refusal by crypt() may be null or a string that starts with '*', so only a result starting
    // with '$' counts as a hash. The pointer leads to storage that the next crypt() call may
    // overwrite, so compare it before calling again.
    const char *r = crypt(key.c_str(), setting.c_str());
    return r && r[0] == '$' ? r : nullptr;
#else
    (void)key;
    (void)setting;
    return nullptr;
#endif
}

// n bytes, some of them above 127, so a key's bytes are taken unsigned.
std::string patterned_key(size_t n)
{
    // Each block of 8 characters is shifted up by 0 to 4. The '~' is 126, so it becomes 128 at
    // index 18 (126 + 18 / 8), and keys of 19 bytes or more hold a byte above 127. The lowest byte
    // is a blank, so no zero byte cuts the key short for crypt().
    std::string key;
    for (size_t i = 0; i < n; ++i)
        key += static_cast<char>(static_cast<unsigned char>(" !~0aZ#%"[i % 8]) + (i / 8) % 5);
    return key;
}

} // namespace

// --- The hash itself

TEST(Sha512, KnownDigests)
{
    struct Case {
        std::string message;
        const char *digest;
    };
    const Case cases[] = {
        {"", "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
             "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {"abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c335"
         "96fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
         "mnopqrstnopqrstu",
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
         "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
        // The length field still fits behind 111 bytes, no longer behind 112.
        {std::string(111, 'a'), "fa9121c7b32b9e01733d034cfc78cbf67f926c7ed83e82200ef86818196921760"
                                "b4beff48404df811b953828274461673c68d04e297b0eb7b2b4d60fc6b566a2"},
        {std::string(112, 'a'), "c01d080efd492776a1c43bd23dd99d0a2e626d481e16782e75d54c2503b5dc32"
                                "bd05f0f1ba33e568b88fd2d970929b719ecbb152f58f130a407c8830604b70ca"},
        {std::string(128, 'a'), "b73d1929aa615934e61a871596b3f3b33359f42b8175602e89f7e06e5f658a24"
                                "3667807ed300314b95cacdd579f3e33abdfbe351909519a846d465c59582f321"},
        {std::string(129, 'a'), "4f681e0bd53cda4b5a2041cc8a06f2eabde44fb16c951fbd5b87702f07aeab61"
                                "1565b19c47fde30587177ebb852e3971bbd8d3fd30da18d71037dfbd98420429"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message.size());
        uint8_t digest[sha512_digest_size];
        sha512(c.message.data(), c.message.size(), digest);
        EXPECT_EQ(hex(digest), c.digest);

        // The same bytes fed in uneven pieces.
        sha512_context ctx;
        sha512_init(ctx);
        // The pieces grow as 1, 3, 7, 15, 31, 63 and so on, and std::min cuts the last one. A
        // message of 129 bytes uses up 120 that way and ends with a piece of 9, so block borders
        // fall inside pieces. The empty message skips the loop and tests a final straight after
        // the init.
        for (size_t at = 0, piece = 1; at < c.message.size(); at += piece, piece = piece * 2 + 1)
            sha512_update(ctx, c.message.data() + at, std::min(piece, c.message.size() - at));
        sha512_final(ctx, digest);
        EXPECT_EQ(hex(digest), c.digest);
    }
}

TEST(Sha512, AMillionLetters)
{
    // Pieces of 997 bytes never line up with the 128-byte blocks.
    const std::string piece(997, 'a');
    sha512_context ctx;
    sha512_init(ctx);
    size_t left = 1000000;
    // Runs 1003 times and leaves 1000000 - 1003 * 997 = 9 bytes for the update after it. Stopping
    // once less than a piece is left also keeps the unsigned count from wrapping.
    for (; left >= piece.size(); left -= piece.size())
        sha512_update(ctx, piece.data(), piece.size());
    sha512_update(ctx, piece.data(), left);
    uint8_t digest[sha512_digest_size];
    sha512_final(ctx, digest);
    EXPECT_EQ(hex(digest), "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
                           "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b");
}

// --- Settings

TEST(Sha512CryptSetting, RoundsAndSalt)
{
    struct Case {
        const char *setting;
        unsigned long rounds;
        bool rounds_given;
        const char *salt;
    };
    // Without a rounds field the count is 5000 and rounds_given is false; an explicit 5000 gives
    // the same count but sets the flag. A given number is brought into the range 1000 to
    // 999999999, so 10 becomes 1000, and one too long for an integer type ends at the upper limit
    // instead of wrapping. The field counts only with digits alone and a closing '$'. The salt
    // ends at the next '$' or after 16 characters.
    const Case cases[] = {
        {"$6$saltstring", 5000, false, "saltstring"},
        {"$6$", 5000, false, ""},
        {"$6$abc$storedhash", 5000, false, "abc"},
        {"$6$0123456789abcdefXYZ$", 5000, false, "0123456789abcdef"},
        {"$6$rounds=5000$", 5000, true, ""},
        {"$6$rounds=10$roundstoolow", 1000, true, "roundstoolow"},
        {"$6$rounds=0$x", 1000, true, "x"},
        {"$6$rounds=01500$x", 1500, true, "x"},
        {"$6$rounds=999999999$x", 999999999, true, "x"},
        {"$6$rounds=1000000000$x", 999999999, true, "x"},
        {"$6$rounds=99999999999999999999999999$x", 999999999, true, "x"},
        // Not a rounds field: the text is salt.
        {"$6$rounds=$x", 5000, false, "rounds="},
        {"$6$rounds=12a$x", 5000, false, "rounds=12a"},
        {"$6$rounds=5000", 5000, false, "rounds=5000"},
        {"$6$rounds=-5$x", 5000, false, "rounds=-5"},
        {"$6$Rounds=2000$x", 5000, false, "Rounds=2000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting);
        sha512_crypt_setting s;
        ASSERT_TRUE(sha512_crypt_parse(c.setting, s));
        EXPECT_EQ(s.rounds, c.rounds);
        EXPECT_EQ(s.rounds_given, c.rounds_given);
        EXPECT_EQ(s.salt, c.salt);
    }
    // As in a C string, a zero byte ends the salt.
    sha512_crypt_setting s;
    // The length of 9 is passed because a view made from the bare literal would itself stop at the
    // zero byte, and the parser would never see the "cd$" behind it.
    ASSERT_TRUE(sha512_crypt_parse(std::string_view("$6$ab\0cd$", 9), s));
    EXPECT_EQ(s.salt, "ab");
}

TEST(Sha512CryptSetting, OtherKindsAreRefused)
{
    // The setting must begin with exactly "$6$": a missing '$', another number or a character in
    // front is enough to refuse it. All three entry points have to agree, and a stored text of
    // another kind must count as no match for the key.
    for (const char *setting : {"", "$", "$6", "6$abc", "$5$abc", "$1$abc$", "$y$j9T$abc", "$66$abc", "x$6$abc",
                                "*", "!$6$abc"}) {
        SCOPED_TRACE(setting);
        sha512_crypt_setting s;
        EXPECT_FALSE(sha512_crypt_parse(setting, s));
        EXPECT_EQ(hash_of("key", setting), "(refused)");
        EXPECT_FALSE(sha512_crypt_matches("key", setting));
    }
}

// --- Whole hashes

TEST(Sha512Crypt, PublishedVectors)
{
    struct Case {
        const char *setting;
        const char *key;
        const char *hash;
        bool libcrypt_takes; // the host's library refuses rounds below the least
    };
    // The hash names the setting as it was used, not as it was given: a salt of more than 16
    // characters appears cut, and rounds=10 appears as rounds=1000. An explicit rounds=5000 stays
    // in the result although it equals the default.
    const Case cases[] = {
        {"$6$saltstring", "Hello world!",
         "$6$saltstring$svn8UoSVapNtMuq1ukKS4tPQd8iKwSMHWjl/O817G3uBnIFNjnQJuesI68u4OTLiBFdcbYEdFCoEOfaS35inz1", true},
        {"$6$rounds=10000$saltstringsaltstring", "Hello world!",
         "$6$rounds=10000$saltstringsaltst$OW1/O6BYHV6BcXZu8QVeXbDWra3Oeqh0sbHbbMCVNSnCM/UrjmM0Dp8vOuZeHBy/"
         "YTBmSK6H9qs/y3RnOaw5v.",
         true},
        {"$6$rounds=5000$toolongsaltstring", "This is just a test",
         "$6$rounds=5000$toolongsaltstrin$lQ8jolhgVRVhY4b5pZKaysCLi0QBxGoNeKQzQ3glMhwllF7oGDZxUhx1yxdYcz/"
         "e1JSbq3y6JMxxl8audkUEm0",
         true},
        {"$6$rounds=1400$anotherlongsaltstring",
         "a very much longer text to encrypt.  This one even stretches over morethan one line.",
         "$6$rounds=1400$anotherlongsalts$POfYwTEok97VWcjxIiSOjiykti.o/pQs.wPvMxQ6Fm7I6IoYN3CmLs66x9t0oSwbtEW7o7UmJ"
         "EiDwGqd8p4ur1",
         true},
        {"$6$rounds=77777$short", "we have a short salt string but not a short password",
         "$6$rounds=77777$short$WuQyW2YR.hBNpjjRhpYD/ifIw05xdfeEyQoMxIXbkvr0gge1a1x3yRULJ5CCaUeOxFmtlcGZelFl5Cxt"
         "gfiAc0",
         true},
        {"$6$rounds=123456$asaltof16chars..", "a short string",
         "$6$rounds=123456$asaltof16chars..$BtCwjqMJGx5hrJhZywWvt0RLE8uZ4oPwcelCjmw2kSYu.Ec6ycULevoBK25fs2xXgMNrC"
         "zIMVcgEJAstJeonj1",
         true},
        {"$6$rounds=10$roundstoolow", "the minimum number is still observed",
         "$6$rounds=1000$roundstoolow$kUMsbe306n21p9R.FRkW3IGn.S9NPN0x50YhH1xhLsPuWGsUSklZt58jaTfF4ZEQpyUNGc0dqbpBY"
         "YBaHHrsX.",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting);
        EXPECT_EQ(hash_of(c.key, c.setting), c.hash);
        // A stored hash is its own setting.
        EXPECT_TRUE(sha512_crypt_matches(c.key, c.hash));
        // OMBRIX_WITH_CRYPT is used here as an ordinary expression, so the build has to define it
        // as 0 or 1; leaving it undefined would satisfy the #if lines but not this one.
        if (OMBRIX_WITH_CRYPT && c.libcrypt_takes) {
            const char *theirs = libcrypt_hash(c.key, c.setting);
            ASSERT_NE(theirs, nullptr);
            EXPECT_STREQ(theirs, c.hash);
        }
    }
}

TEST(Sha512Crypt, KeyAndSaltLengthsAtTheEdges)
{
    // Keys around the 64-byte digest and 128-byte block, bytes above 127,
    // salts of none, one, 15, 16 and 17 characters.
    struct Case {
        size_t key_size;
        const char *setting;
        const char *hash;
    };
    // The round counts of 1000 to 1003 give both even and odd totals. An empty salt leaves two '$'
    // side by side in the result, and "storedhashignored" shows that text behind the salt's
    // closing '$' has no influence. The last row has no rounds field, so its hash has none either.
    const Case cases[] = {
        {0, "$6$rounds=1000$",
         "$6$rounds=1000$$NPMepfN3/Cv.LPoa7suAzCVH3BhfhhB2wHuwY51WjZgqg.e601K6RWCJ7AHYXHZcp4ilHQ0xlpG1yRxSYX3TP/"},
        {1, "$6$rounds=1000$a",
         "$6$rounds=1000$a$Yn11IbZP2/yheXH1Q0B1ixl1HMuNuVLMGFnrKeTLbuOqoPulEOm/5dpEg4Tph5eGaN3UWFGFj9UR4ZP5Nd4Xp/"},
        {63, "$6$rounds=1000$./09AZaz",
         "$6$rounds=1000$./09AZaz$rT7T.DeL99mHGgDBMbHc.n/ZXOjaOMOrtJ9KwagteRQ9SoBxVqP.jEWeyoRMkRJGm17Wl71rSOuHmOJzqBdvX1"},
        {64, "$6$rounds=1001$sixteen-chars-ok",
         "$6$rounds=1001$sixteen-chars-ok$rVMIdIDEGJzMgsWl0dyNEKtDMiDyfFEg6RrfnbPWTGrLtiDC/oaBShQ96cOlgOTvDxohEzSSy/"
         "BEf7gHV/nIF0"},
        {65, "$6$rounds=1002$fifteen-chars..",
         "$6$rounds=1002$fifteen-chars..$YR2dMn8xx61OCQjNv5fdCPlXUlk8CiaY.4hwbj4pFI/.SyTR9VIaqfQSq0CUopt9TRV9HW8."
         "bhHrz5JqN3M0b."},
        {127, "$6$rounds=1000$x",
         "$6$rounds=1000$x$j2yb9tY8sb92mj8gA75z3NU7fJWDn1NMwcmqVROZDwJaA9zuHtZMgWknas.Im2ezrdK946RwpoNycI9wXJiwK0"},
        {128, "$6$rounds=1000$seventeenchars-17",
         "$6$rounds=1000$seventeenchars-1$n.UJpG8r.nBwmHhD.3TbNZ1fSmYkJh457biVWiEw4y0Iw3CNU71Q4/ftpdLnNtblN/"
         "iY5ijwp1oWYlwLGSha31"},
        {129, "$6$rounds=1003$y/",
         "$6$rounds=1003$y/$eyQxkx27nBtnBF7IhAwBZrGNNQHme50foyS7DLrAU68XQbYCmiD0dcja28PCdHx045geB3aa.HRpO0sXi2ZOX0"},
        {255, "$6$rounds=1000$long-key",
         "$6$rounds=1000$long-key$ceJOPpqcgidBtfLTQeitiYnTD.Sz19TgjXgo30ZWN07r67iqLR4j5oo/"
         "YviRbzvr6XH28eYtuWRQWR4x.3gs31"},
        {12, "$6$rounds=1000$salt$storedhashignored",
         "$6$rounds=1000$salt$nbJxTAPMHwVf72vmw3kNtApW18IqvlY77FQ9nQdoysvs0xgoA/MNNf4ziOAgJcFjnucLcqNhSSa0wDoQE6OAB0"},
        {7, "$6$rounds=2000$",
         "$6$rounds=2000$$4Mi3jVE8w.HnthM2L/AtTz7.At0Rw7TelJEzbQif1pQCbwlcqTFnyTh0iJHgR9GJdAYESX.Wa4C.nb2LkeQLr."},
        {5, "$6$short", "$6$short$OsTkBysjBGmCFildZpoCzLRIOCDLmnVj1p0JSaOTvSBvTrr3ZSdOL28/4GqMjeMnmaAHxpnJRaWV8qz9qJ35d1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.key_size) + " " + c.setting);
        const std::string key = patterned_key(c.key_size);
        EXPECT_EQ(hash_of(key, c.setting), c.hash);
        if (OMBRIX_WITH_CRYPT) {
            const char *theirs = libcrypt_hash(key, c.setting);
            ASSERT_NE(theirs, nullptr);
            EXPECT_STREQ(theirs, c.hash);
        }
    }
}

TEST(Sha512Crypt, MatchesOnlyTheExactHash)
{
    const std::string hash = hash_of("Sesame-6", "$6$rounds=1000$ombrix");
    ASSERT_EQ(hash.substr(0, 22), "$6$rounds=1000$ombrix$");
    EXPECT_TRUE(sha512_crypt_matches("Sesame-6", hash));

    std::string last_changed = hash;
    // Choosing between two letters makes sure the new last character differs from the old one.
    last_changed.back() = last_changed.back() == 'a' ? 'b' : 'a';
    // The setting with its closing '$' is 22 characters long, so substr(21) starts at that '$'. In
    // the last case rounds=10 is raised to 1000 and the digest comes out the same, but the result
    // then says rounds=1000 where the stored text says rounds=10. The match is refused because the
    // whole text is compared, not just the digest.
    const std::string cases[] = {
        last_changed,
        hash.substr(0, hash.size() - 1),    // one character short
        hash + "x",                         // one too many
        hash.substr(0, 22),                 // the setting alone
        "$6$rounds=1000$ombrix",            // without the '$' either
        "$6$rounds=10$ombrix" + hash.substr(21), // the hash under rounds it was not made with
    };
    for (const std::string &stored : cases) {
        SCOPED_TRACE(stored);
        EXPECT_FALSE(sha512_crypt_matches("Sesame-6", stored));
    }
    for (const char *key : {"sesame-6", "Sesame-", "Sesame-66", ""})
        EXPECT_FALSE(sha512_crypt_matches(key, hash)) << key;

    // A salt stored longer than the 16 characters used never matches: the
    // result names the cut salt.
    const std::string long_salt = hash_of("k", "$6$rounds=1000$0123456789abcdefg");
    // The prefix is 15 characters, the cut salt 16 and the '$' one more, 32 in all. In the last
    // check substr(31) therefore begins with the '$', and only the extra 'g' sets the stored text
    // apart from the hash that matched.
    EXPECT_EQ(long_salt.substr(0, 32), "$6$rounds=1000$0123456789abcdef$");
    EXPECT_TRUE(sha512_crypt_matches("k", long_salt));
    EXPECT_FALSE(sha512_crypt_matches("k", "$6$rounds=1000$0123456789abcdefg" + long_salt.substr(31)));
}

TEST(Sha512Crypt, RandomKeysAndSaltsAgreeWithTheCLibrary)
{
    if (!OMBRIX_WITH_CRYPT)
        GTEST_SKIP() << "this build has no C library crypt() to compare with";
    static constexpr char salt_characters[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // The seed is fixed and the standard defines the output of mt19937, so a failing round comes
    // back in the next run. Values are reduced with % because the results of the library's
    // distributions may differ between implementations.
    std::mt19937 random(20261226);
    for (int i = 0; i < 60; ++i) {
        std::string key(random() % 300, '\0');
        for (char &ch : key)
            ch = static_cast<char>(1 + random() % 255); // a C string holds no zero byte
        std::string setting = "$6$";
        // Every tenth setting has no rounds field and so runs the default 5000 rounds; the others
        // ask for 1000 to 1299, which keeps the test quick.
        if (i % 10)
            setting += "rounds=" + std::to_string(1000 + random() % 300) + "$";
        // Gives salts of 0 to 19 characters, so some are longer than the 16 that are used and both
        // sides must cut them alike. The index stays below 64 and so never picks the array's
        // closing zero.
        for (size_t n = random() % 20; n; --n)
            setting += salt_characters[random() % 64];
        SCOPED_TRACE(std::to_string(i) + ": " + setting + " key of " + std::to_string(key.size()));
        const char *theirs = libcrypt_hash(key, setting);
        ASSERT_NE(theirs, nullptr);
        EXPECT_EQ(hash_of(key, setting), theirs);
    }
}
