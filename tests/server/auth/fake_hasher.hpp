#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "server/auth/password_hasher.hpp"

namespace dravik::tests {

// A hasher that costs nothing and counts its calls: the hash of "p" is
// "fake:p". `on_verify` runs inside verify(), outside every store lock, so a
// test can change the store while a check is in flight.
class FakeHasher final : public server::auth::PasswordHasher {
 public:
  std::expected<std::string, std::string> hash(std::string_view password) const override {
    ++hashes;
    if (!fail_hash.empty()) return std::unexpected(fail_hash);
    return hash_of(password);
  }
  bool verify(std::string_view password, std::string_view hash) const override {
    ++verifies;
    if (on_verify) on_verify();
    return hash == hash_of(password);
  }
  const std::string& dummy_hash() const override { return dummy_; }

  static std::string hash_of(std::string_view password) { return "fake:" + std::string(password); }

  mutable std::atomic<int> hashes{0};
  mutable std::atomic<int> verifies{0};
  std::string fail_hash;
  std::function<void()> on_verify;

 private:
  std::string dummy_ = "dummy-hash-matching-nothing";
};

}  // namespace dravik::tests
