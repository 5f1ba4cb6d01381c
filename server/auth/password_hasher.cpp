#include "server/auth/password_hasher.hpp"

#include "core/password/bcrypt.hpp"
#include "core/text/base64.hpp"
#include "core/util/random.hpp"

namespace dravik::server::auth {
namespace {

constexpr std::size_t kDummyPasswordBytes = 32;

// A cost-12 hash of 32 random bytes that were thrown away once it was made,
// so nothing can match it. Fixed in the source because making one takes as
// long as a check, and start-up should not wait for it.
constexpr std::string_view kDefaultCostDummy = "$2b$12$OKFngRFdjNT3PueqKQRVmuv/tCWD.DteHgyKu2HTDCcxABBfWQARS";
static_assert(kBcryptCost == 12, "make kDefaultCostDummy again for the new cost");

}  // namespace

std::expected<std::shared_ptr<BcryptHasher>, std::string> BcryptHasher::create(unsigned cost) {
  if (cost == kBcryptCost) return std::make_shared<BcryptHasher>(cost, std::string(kDefaultCostDummy));
  // Other costs (tests) make their dummy here; its password is thrown away at once.
  auto secret = core::util::random_bytes(kDummyPasswordBytes);
  if (!secret) return std::unexpected(std::move(secret.error()));
  auto dummy = core::password::bcrypt_hash(core::text::base64_encode(*secret), cost);
  if (!dummy) return std::unexpected(std::move(dummy.error()));
  return std::make_shared<BcryptHasher>(cost, std::move(*dummy));
}

std::expected<std::string, std::string> BcryptHasher::hash(std::string_view password) const {
  return core::password::bcrypt_hash(password, cost_);
}

bool BcryptHasher::verify(std::string_view password, std::string_view hash) const {
  return core::password::bcrypt_verify(password, hash);
}

}  // namespace dravik::server::auth
