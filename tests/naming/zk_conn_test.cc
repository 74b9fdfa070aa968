/*
 * Checks how a ZooKeeper connection pool opens, shares, replaces and closes sessions, and how
 * child watches end. The first test asks for servers that never answer and compares error and log
 * texts; the others use the fixture's live server, where writer() changes nodes and the pooled
 * connection observes them. GetZkInstance is the way in each time: it yields a shared connection,
 * from which the tests read nodes or take a one-event watch. A session lives while the pool or a
 * caller holds it, so the tests drop or expire it on purpose to see what its watches report.
 */
#include "naming/zk_conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/agent_log.h"
#include "support/zk_server.h"
#include "test_util.h"

namespace agent::naming {
namespace {

using ::testing::ElementsAre;
using agent::testing::Eventually;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

// Polls `done` every 20 ms for up to 20 s.
TEST(ZkConnPoolTest, ConnectFailures) {
  // Never started: nobody listens on their ports.
  testing::ZkServer nobody, nobody_else;
  const std::string one = nobody.ConnString();
  const std::string two = one + "," + nobody_else.ConnString();
  const std::string two_text = "[" + one + " " + nobody_else.ConnString() + "]";
  // The short wait keeps the two unanswered cases quick; each has to use it up before it fails.
  ZkConnPool pool({.connect_wait = std::chrono::milliseconds(50)});
  struct Case {
    std::string conn_str;
    std::string error;
    std::string log;
  };
  // The expected texts say 10s although this pool waits 50 ms, so they do not follow connect_wait.
  // One address appears as ["[a]"], two as ["[a b]"], with the comma turned into a space.
  const Case cases[] = {
      {"", "connection string is empty", "connect zk server failed:connection string is empty"},
      {"nonsense", "Invalid argument",
       R"(connect zk server["[nonsense]"] failed:Invalid argument)"},
      {one, R"(connect zk server["[)" + one + R"(]"] timeout 10s)",
       R"(connect zk server:["[)" + one + R"(]"] timeout 10s)"},
      {two, R"(connect zk server[")" + two_text + R"("] timeout 10s)",
       R"(connect zk server:[")" + two_text + R"("] timeout 10s)"},
  };
  for (const Case& c : cases) {
    // Made anew in each pass, so the count of one line belongs to this connection string.
    testing::LogWatch log;
    absl::StatusOr<std::shared_ptr<ZkConn>> conn = pool.GetZkInstance(c.conn_str);
    ASSERT_FALSE(conn.ok()) << c.conn_str;
    EXPECT_EQ(conn.status().message(), c.error);
    EXPECT_THAT(log.Lines(c.log), SizeIs(1)) << log.Text();
  }
}

class ZkConnTest : public testing::ZkServerTest {
 protected:
  ZkConnPool pool_{{.connect_wait = std::chrono::milliseconds(100)}};
};

TEST_F(ZkConnTest, Reads) {
  ASSERT_TRUE(writer().CreatePath("/reads/empty").ok());
  const std::string big(5000, 'x');  // more than one read buffer
  ASSERT_TRUE(writer().Put("/reads/big", big).ok());
  absl::StatusOr<std::shared_ptr<ZkConn>> conn = pool_.GetZkInstance(server().ConnString());
  ASSERT_TRUE(conn.ok()) << conn.status();
  EXPECT_EQ((*conn)->State(), ZkState::kConnected);

  absl::StatusOr<std::vector<std::string>> children = (*conn)->ListChildren("/reads");
  ASSERT_TRUE(children.ok()) << children.status();
  EXPECT_THAT(*children, UnorderedElementsAre("empty", "big"));
  EXPECT_EQ((*conn)->GetNode("/reads/big").value_or(""), big);
  // The fallback "?" tells a node with empty data from a failed read; a fallback of "" would hide
  // the failure.
  EXPECT_EQ((*conn)->GetNode("/reads/empty").value_or("?"), "");

  struct Case {
    std::string path;
    std::string error;
  };
  for (const Case& c : {Case{"", "Invalid Path"}, Case{"/reads/missing", "no node"}}) {
    EXPECT_EQ((*conn)->ListChildren(c.path).status().message(), c.error) << c.path;
    EXPECT_EQ((*conn)->GetNode(c.path).status().message(), c.error) << c.path;
  }
  // The pool hands out the session it holds.
  absl::StatusOr<std::shared_ptr<ZkConn>> again = pool_.GetZkInstance(server().ConnString());
  ASSERT_TRUE(again.ok());
  // The addresses are compared, since an equal but separate session would also answer the reads.
  EXPECT_EQ(again->get(), conn->get());
}

TEST_F(ZkConnTest, ExpiredSessionIsReplacedOnNextUseAndEndsItsWatches) {
  ASSERT_TRUE(writer().CreatePath("/expiry/a").ok());
  absl::StatusOr<std::shared_ptr<ZkConn>> first = pool_.GetZkInstance(server().ConnString());
  ASSERT_TRUE(first.ok()) << first.status();
  absl::StatusOr<ZkConn::WatchedChildren> watched = (*first)->WatchChildren("/expiry");
  ASSERT_TRUE(watched.ok()) << watched.status();
  EXPECT_THAT(watched->children, ElementsAre("a"));

  // Expiring a session from outside takes both its id and its password.
  const ZkSessionId session = (*first)->Session();
  ASSERT_TRUE(testing::ExpireSession(server().ConnString(), session.id, session.password).ok());
  // A default stop_token can never ask for a stop, so this wait ends through the watch's own
  // event.
  std::optional<ZkEvent> event = watched->watch->Wait(std::stop_token());
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->type, ZkEventType::kNotWatching);
  EXPECT_EQ(event->DebugString(), "{EventNotWatching StateExpired /expiry session expired " +
                                      server().ConnString() + "}");
  // The state is polled because the event may reach this thread before the state is seen to
  // change.
  ASSERT_TRUE(Eventually([&] { return (*first)->State() == ZkState::kExpired; }));

  absl::StatusOr<std::shared_ptr<ZkConn>> second = pool_.GetZkInstance(server().ConnString());
  ASSERT_TRUE(second.ok()) << second.status();
  // `first` still holds the old connection, so the new one cannot reuse its address and make this
  // comparison misleading.
  EXPECT_NE(second->get(), first->get());
  EXPECT_EQ((*second)->State(), ZkState::kConnected);
  EXPECT_THAT((*second)->ListChildren("/expiry").value_or(std::vector<std::string>{}),
              ElementsAre("a"));
}

TEST_F(ZkConnTest, ChildWatchesEndOnChangeOrClose) {
  ASSERT_TRUE(writer().CreatePath("/watched/a").ok());
  ASSERT_TRUE(writer().CreatePath("/unchanged").ok());
  // Held by pointer, unlike the fixture's pool_, so that the test can destroy it halfway through.
  auto pool = std::make_unique<ZkConnPool>();
  absl::StatusOr<std::shared_ptr<ZkConn>> conn = pool->GetZkInstance(server().ConnString());
  ASSERT_TRUE(conn.ok()) << conn.status();
  absl::StatusOr<ZkConn::WatchedChildren> changed = (*conn)->WatchChildren("/watched");
  absl::StatusOr<ZkConn::WatchedChildren> unchanged = (*conn)->WatchChildren("/unchanged");
  ASSERT_TRUE(changed.ok() && unchanged.ok());
  EXPECT_THAT(unchanged->children, IsEmpty());

  // The watches are already set here; a deletion before WatchChildren would just shorten the first
  // list and fire nothing.
  ASSERT_TRUE(writer().Delete("/watched/a").ok());
  std::optional<ZkEvent> event = changed->watch->Wait(std::stop_token());
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->type, ZkEventType::kNodeChildrenChanged);
  EXPECT_EQ(event->path, "/watched");

  // The last holders let the session go: it is closed, and its remaining watch ends.
  conn->reset();
  pool.reset();
  event = unchanged->watch->Wait(std::stop_token());
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->type, ZkEventType::kNotWatching);
  EXPECT_EQ(event->path, "/unchanged");
  EXPECT_EQ(event->error, "zookeeper is closing");
}

}  // namespace
}  // namespace agent::naming
