/*
 * Feeds hand-built wire bytes to DecodeNameNode and checks the fields it returns, or its refusal
 * when the port is missing or cut short.
 */
#include "naming/name_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace agent::naming {
namespace {

using ::testing::HasSubstr;

TEST(NameNodeTest, Decode) {
  const std::string ip = std::string("\x0a\x08") + "10.0.0.5";  // field 1, 8 bytes
  // A varint carries seven bits a byte, lowest first: 0x71 + (0x41 << 7) is 113 + 8320, or 8433.
  const std::string port = "\x50\xf1\x41";                      // field 10, varint 8433
  const std::string unknown = "\xf0\x01\x07";                   // field 30, varint 7

  absl::StatusOr<namenode::NameNodeContent> node = DecodeNameNode(ip + port);
  ASSERT_TRUE(node.ok()) << node.status();
  EXPECT_EQ(node->ip(), "10.0.0.5");
  EXPECT_EQ(node->port(), 8433u);

  // Tag bytes a2 01 make 162: field 20, followed by a length.
  node = DecodeNameNode(ip + unknown + port + std::string("\xa2\x01\x02zz", 5));
  ASSERT_TRUE(node.ok()) << node.status();
  EXPECT_EQ(node->port(), 8433u);
  EXPECT_EQ(node->reserved(), "zz");

  node = DecodeNameNode(ip);
  EXPECT_FALSE(node.ok());
  EXPECT_THAT(node.status().message(), HasSubstr("port"));
  EXPECT_FALSE(DecodeNameNode("").ok());
  EXPECT_FALSE(DecodeNameNode(ip + "\x50").ok());  // cut inside the port
}

}  // namespace
}  // namespace agent::naming
