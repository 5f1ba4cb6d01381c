#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace dravik::server::auth {

inline constexpr unsigned kBcryptCost = 12;

// How passwords are hashed and checked. Both operations are slow on purpose
// (bcrypt): run them on the credential workers, never under a store lock.
// Tests inject a cheap cost or a counting fake.
class PasswordHasher {
 public:
  virtual ~PasswordHasher() = default;

  // A new hash of `password` with a fresh random salt. Error: the hasher's message.
  virtual std::expected<std::string, std::string> hash(std::string_view password) const = 0;

  // True only when `password` matches `hash`. A malformed hash, or a password
  // holding a NUL byte, is a mismatch, never an error.
  virtual bool verify(std::string_view password, std::string_view hash) const = 0;

  // A well-formed hash of the same cost that matches no password: unknown
  // names and empty passwords are checked against it so that they cost as
  // much as a real check.
  virtual const std::string& dummy_hash() const = 0;
};

// bcrypt through libxcrypt, in the "$2b$" form; only the first 72 bytes of a
// password count.
class BcryptHasher final : public PasswordHasher {
 public:
  // `cost` is bcrypt's log2 round count, 4 to 31. The default cost takes a
  // dummy hash made in advance; any other cost builds one, which costs one
  // hashing. Error: the hasher's message.
  static std::expected<std::shared_ptr<BcryptHasher>, std::string> create(unsigned cost = kBcryptCost);

  std::expected<std::string, std::string> hash(std::string_view password) const override;
  bool verify(std::string_view password, std::string_view hash) const override;
  const std::string& dummy_hash() const override { return dummy_; }
  unsigned cost() const { return cost_; }

  BcryptHasher(unsigned cost, std::string dummy) : cost_(cost), dummy_(std::move(dummy)) {}

 private:
  unsigned cost_;
  std::string dummy_;
};

}  // namespace dravik::server::auth
