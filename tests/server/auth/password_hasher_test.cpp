/*
 * Checks bcrypt at two levels: the plain functions against fixed hashes and malformed input, and
 * BcryptHasher for the form, cost and salting of what it produces. Most hashing here uses cost 4,
 * the lowest accepted, because each further step doubles the work.
 */
#include "server/auth/password_hasher.hpp"

#include <gtest/gtest.h>

#include "core/password/bcrypt.hpp"

namespace dravik::server::auth {
namespace {

using core::password::bcrypt_verify;

TEST(BcryptTest, KnownHashesVerify) {
  // Published test vectors of the crypt_blowfish implementation.
  EXPECT_TRUE(bcrypt_verify("U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
  // Both hashes share a salt and differ only in the password, so the swapped pair below must fail
  // on the digest alone.
  EXPECT_TRUE(bcrypt_verify("U*U*", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK"));
  EXPECT_FALSE(bcrypt_verify("U*U*", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
}

TEST(BcryptTest, HashesAreTwoBOfTheGivenCostAndSalted) {
  auto hasher = BcryptHasher::create(4);
  ASSERT_TRUE(hasher) << hasher.error();
  const auto first = (*hasher)->hash("correct horse");
  const auto second = (*hasher)->hash("correct horse");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->substr(0, 7), "$2b$04$");
  EXPECT_EQ(first->size(), 60u);
  // Equal passwords give different hashes because each call draws a new salt; verify reads that
  // salt back from the hash.
  EXPECT_NE(*first, *second);
  EXPECT_TRUE((*hasher)->verify("correct horse", *first));
  EXPECT_FALSE((*hasher)->verify("correct hors", *first));
  EXPECT_EQ((*hasher)->dummy_hash().substr(0, 7), "$2b$04$");
  EXPECT_FALSE((*hasher)->verify("", (*hasher)->dummy_hash()));
}

TEST(BcryptTest, DefaultCostDummyIsAWellFormedHashOfThatCostMatchingNothing) {
  auto hasher = BcryptHasher::create();
  ASSERT_TRUE(hasher) << hasher.error();
  const std::string& dummy = (*hasher)->dummy_hash();
  EXPECT_TRUE(core::password::is_bcrypt_hash(dummy)) << dummy;
  // Unknown names are checked against it: it must cost what a real hash costs.
  EXPECT_EQ(dummy.substr(0, 7), "$2b$12$");
  for (const std::string_view password : {"", "password", "admin"}) {
    EXPECT_FALSE((*hasher)->verify(password, dummy)) << password;
  }
}

TEST(BcryptTest, OnlyTheFirstSeventyTwoBytesCount) {
  auto hasher = BcryptHasher::create(4);
  ASSERT_TRUE(hasher);
  // The base fills all 72 bytes that bcrypt reads, so any tail is ignored, while dropping one byte
  // changes the input.
  const std::string base(72, 'p');
  const auto hash = (*hasher)->hash(base + "tail");
  ASSERT_TRUE(hash);
  EXPECT_TRUE((*hasher)->verify(base, *hash));
  EXPECT_TRUE((*hasher)->verify(base + "other tail", *hash));
  EXPECT_FALSE((*hasher)->verify(base.substr(1), *hash));
}

TEST(BcryptTest, MalformedHashesAndNulPasswordsNeverMatch) {
  const std::string good = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  // Each entry breaks one rule: a length of 60, a known version letter, a two-digit cost of at
  // least 4, or the bcrypt alphabet. The one-digit cost has an extra final character, so its
  // length is still 60.
  const std::string malformed[] = {
      "",
      "plain text",
      good.substr(0, 59),
      good + "W",
      "$2c$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
      "$2a$5$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeWW",
      "$2a$03$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
      "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOe!",
      "$6$saltsalt$8J6bIYZlOxZR7H3cS6hyQ5mFZf3aAY0zQmwcZMZfhnTYhLwyMe5Zm0eAcp5DRy9p4/1QiJaO4E2wvN4ssLPrb1",
  };
  for (const std::string& hash : malformed) EXPECT_FALSE(bcrypt_verify("U*U", hash)) << hash;
  // The part before the NUL is the right password for this hash, so stopping at the NUL would
  // wrongly match.
  EXPECT_FALSE(bcrypt_verify(std::string("U*U\0tail", 8), good));

  auto refused = core::password::bcrypt_hash(std::string("abc\0def", 7), 4);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "password contains a NUL character");
  EXPECT_FALSE(core::password::bcrypt_hash("x", 3));
  // Costs 3 and 32 lie just outside the accepted range of 4 to 31.
  EXPECT_FALSE(core::password::bcrypt_hash("x", 32));
}

}  // namespace
}  // namespace dravik::server::auth
