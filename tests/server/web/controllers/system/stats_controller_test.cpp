/*
 * Calls the stats handler with raw query strings against a real sampler and a source that knows no
 * instances. One accepted query shows the JSON reply and leaves one sample in the history; one
 * refused query shows the error text and leaves that history alone.
 */
#include "server/web/controllers/system/stats_controller.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace dravik::server::web::controllers::system {

using namespace dravik::server::web::http;

namespace {

// Answers as a host with nothing running, so the reply depends on no game server.
class NoInstances final : public stats::InstanceStatsSource {
 public:
  bool is_instance_running(const std::string&) const override { return false; }
  std::shared_ptr<process::TpsTracker> instance_tracker(const std::string&) const override { return nullptr; }
  std::optional<std::string> active_instance_id() const override { return std::nullopt; }
  std::shared_ptr<process::TpsTracker> active_tracker() const override { return nullptr; }
  std::vector<stats::InstanceProbe> probe_instances() const override { return {}; }
};

TEST(StatsEndpoint, AnswersJsonOrRefusesARepeatedKey) {
  StatsEndpoint endpoint{std::make_shared<stats::StatsSampler>(), std::make_shared<NoInstances>(),
                         std::filesystem::current_path()};

  // An empty instanceId and an unknown key are both accepted.
  const Response reply = get_stats_handler("instanceId=&x=1", endpoint);
  EXPECT_EQ(reply.result_int(), 200u);
  EXPECT_EQ(reply[boost::beast::http::field::content_type], "application/json");
  const auto body = nlohmann::json::parse(reply.body());
  EXPECT_EQ(body["activeInstanceId"], "");
  // The sampler is new, so the single entry is the sample this request took.
  EXPECT_EQ(body["history"].size(), 1u);
  EXPECT_GT(body["current"]["maxMemoryBytes"].get<std::uint64_t>(), 0u);

  const Response refused = get_stats_handler("instanceId=a&instanceId=b", endpoint);
  EXPECT_EQ(refused.result_int(), 400u);
  EXPECT_EQ(refused.body(), "Failed to deserialize query string: duplicate field `instanceId`");
  EXPECT_EQ(endpoint.sampler->history().size(), 1u);  // a refused query takes no sample
}

}  // namespace
}  // namespace dravik::server::web::controllers::system
