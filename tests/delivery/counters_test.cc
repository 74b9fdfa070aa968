#include "delivery/counters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "util/prometheus.h"

namespace agent::delivery {
namespace {

TEST(DeliveryCountersTest, CreationCountersAndTheirGauges) {
  struct Case {
    ConnKind kind;
    std::atomic<int64_t> DeliveryCounters::*counter;
    const std::shared_ptr<util::GaugeVec> DeliveryCounters::*gauge;
    std::string series;  // in the exposition, without its value
  };
  const Case cases[] = {
      {ConnKind::kTransfer, &DeliveryCounters::TransferCreateGrpcConnections,
       &DeliveryCounters::TransferConnCreateNums, "transfer_connections_create{connections=\"TransferCreate\"}"},
      {ConnKind::kHeartbeat, &DeliveryCounters::HbsCreateGrpcConnections,
       &DeliveryCounters::HbsConnCreateNums,
       "heartbeat_connections_create{connections=\"HbsCreate\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.series);
    util::Registry registry;
    DeliveryCounters counters;
    ASSERT_TRUE(registry.Register(counters.*c.gauge).ok());
    CountCreatedConn(counters, c.kind);
    CountCreatedConn(counters, c.kind);
    EXPECT_EQ((counters.*c.counter).load(), 2);
    const std::string text = registry.Render();
    EXPECT_THAT(text, ::testing::HasSubstr(c.series + " 2\n"));
    const std::string name = c.series.substr(0, c.series.find('{'));
    EXPECT_THAT(text, ::testing::HasSubstr("# HELP " + name + " connections create nums\n"));
  }
}

TEST(DeliveryCountersTest, MaximumLatencyIsNeverLowered) {
  DeliveryCounters counters;
  counters.Transfer().Record(10, 300);
  counters.Transfer().Record(5, 120);
  EXPECT_EQ(counters.TransferSuccessNum.load(), 15);
  EXPECT_EQ(counters.TransferCurrentLatency.load(), 120);
  EXPECT_EQ(counters.TransferMaxLatency.load(), 300);
}

}  // namespace
}  // namespace agent::delivery
