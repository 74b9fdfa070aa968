#include "util/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <string>

#include "api/serving.h"

namespace agent::util {
namespace {

// Sets an environment variable for the scope, restoring what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_.empty()) {
      unsetenv(name_);
    } else {
      setenv(name_, old_.c_str(), 1);
    }
  }

 private:
  const char* name_;
  std::string old_;
};

HttpOptions Following() {
  HttpOptions options;
  options.follow_redirects = true;
  return options;
}

TEST(HttpRequestTest, Redirects) {
  agent::testing::Serving server([](httplib::Server& s) {
    s.Get("/script.sh", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("echo hi", "text/plain");
    });
    s.Get("/absolute", [](const httplib::Request& q, httplib::Response& r) {
      r.set_redirect("http://127.0.0.1:" + std::to_string(q.local_port) + "/script.sh");
    });
    s.Get("/dir/relative", [](const httplib::Request&, httplib::Response& r) {
      r.set_redirect("../script.sh");
    });
    s.Get("/rooted", [](const httplib::Request&, httplib::Response& r) {
      r.set_redirect("/script.sh");
    });
    s.Get("/to-file", [](const httplib::Request&, httplib::Response& r) {
      r.set_redirect("file:///etc/hostname");
    });
    s.Get(R"(/loop/(\d+))", [](const httplib::Request& q, httplib::Response& r) {
      r.set_redirect("/loop/" + std::to_string(std::stoi(q.matches[1]) + 1));
    });
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const struct Case {
    std::string path;
    std::string body_or_error;
    bool ok;
  } cases[] = {
      {"/absolute", "echo hi", true},
      {"/dir/relative", "echo hi", true},
      {"/rooted", "echo hi", true},
      {"/to-file", "unsupported scheme file", false},
      {"/loop/0", "stopped after 10 redirects", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    absl::StatusOr<HttpAnswer> answer = HttpRequest("GET", base + c.path, Following());
    if (c.ok) {
      ASSERT_TRUE(answer.ok()) << answer.status();
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body, c.body_or_error);
    } else {
      EXPECT_EQ(answer.status().message(), c.body_or_error);
    }
  }
  // Without following, the redirect is the answer.
  absl::StatusOr<HttpAnswer> answer = HttpRequest("GET", base + "/rooted", HttpOptions());
  ASSERT_TRUE(answer.ok()) << answer.status();
  EXPECT_EQ(answer->status, 302);
}

// A proxy sees the whole address in the request line; no_proxy sends the request straight on.
TEST(HttpRequestTest, ProxyFromTheEnvironment) {
  std::atomic<int> proxied{0};
  agent::testing::Serving proxy([&proxied](httplib::Server& s) {
    s.Get(".*", [&proxied](const httplib::Request&, httplib::Response& r) {
      ++proxied;
      r.set_content("from the proxy", "text/plain");
    });
  });
  agent::testing::Serving origin([](httplib::Server& s) {
    s.Get("/a", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("from the origin", "text/plain");
    });
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/a";
  HttpOptions options;
  options.proxy_from_environment = true;
  const ScopedEnv http_proxy("http_proxy", "127.0.0.1:" + std::to_string(proxy.port()));
  const struct Case {
    std::string no_proxy;
    std::string body;
  } cases[] = {
      {"", "from the proxy"},
      {"example.com, 127.0.0.1", "from the origin"},
      {"*", "from the origin"},
      {"27.0.0.1", "from the proxy"},  // a domain matches at a dot, not inside a label
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no_proxy);
    const ScopedEnv no_proxy("no_proxy", c.no_proxy);
    absl::StatusOr<HttpAnswer> answer = HttpRequest("GET", url, options);
    ASSERT_TRUE(answer.ok()) << answer.status();
    EXPECT_EQ(answer->body, c.body);
  }
  options.proxy_from_environment = false;
  EXPECT_EQ(HttpRequest("GET", url, options)->body, "from the origin");
  EXPECT_EQ(proxied.load(), 2);
}

}  // namespace
}  // namespace agent::util
