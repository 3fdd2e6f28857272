// The transport's lowest TLS version is its own, not the system's: under a configuration that
// lets every context speak TLS 1.0 with no security level, as some systems ship, a server that
// speaks nothing newer than TLS 1.0 or 1.1 is still refused, and TLS 1.2 and 1.3 still serve.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/curl_transport.h"
#include "platform/once.h"
#include "platform/thread_loop.h"
#include "testsupport/raw_tls_server.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_pki.h"

namespace mvs::platform {
namespace {

using std::chrono::milliseconds;

constexpr const char* kChild = "MVS_TLS_FLOOR_CHILD";

TEST(CurlTlsFloor, ServersBelowTls12AreRefusedWhateverTheSystemAllows) {
  // OpenSSL reads its configuration once per process, before a test could change it: the
  // test runs again in a child started under the lax one.
  if (!std::getenv(kChild)) {
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      ::setenv("OPENSSL_CONF", MVS_LAX_OPENSSL_CONF, 1);
      ::setenv(kChild, "1", 1);
      ::execl("/proc/self/exe", "curl_tls_floor_test", "--gtest_filter=CurlTlsFloor.*", nullptr);
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run under the lax configuration failed";
    return;
  }
  {
    // The configuration is in force: a context of the process's own allows TLS 1.0 at level 0.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_VERSION);
    EXPECT_EQ(SSL_CTX_get_security_level(ctx), 0);
    SSL_CTX_free(ctx);
  }
  test::TestCa ca("TLS Floor Test CA");
  test::TempDir dir("tls-floor");
  ASSERT_TRUE(ca.writeCertPem(dir.file("ca.pem")));
  const test::TestIdentity identity = ca.issueServer();
  struct Case {
    const char* name;
    int version;
    HttpOutcome outcome;
  } cases[] = {
      {"TLS 1.0 only", TLS1_VERSION, HttpOutcome::TlsFailure},
      {"TLS 1.1 only", TLS1_1_VERSION, HttpOutcome::TlsFailure},
      {"TLS 1.2 only", TLS1_2_VERSION, HttpOutcome::Completed},
      {"TLS 1.3 only", TLS1_3_VERSION, HttpOutcome::Completed},
  };
  ThreadLoop loop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> served{0};
    test::RawTlsServer server(
        identity,
        [&](test::RawTlsServer::Connection& connection) {
          if (connection.readRequest().empty()) return;
          ++served;
          connection.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        },
        [&](SSL_CTX* ctx) {
          SSL_CTX_set_min_proto_version(ctx, c.version);
          SSL_CTX_set_max_proto_version(ctx, c.version);
        });
    CurlTransport::Options options{dir.file("ca.pem"), milliseconds(10'000)};
    options.reuseIdleLimit = std::chrono::seconds(0);
    CurlTransport transport(loop, options);
    HttpRequest request;
    request.url = server.url("/echo");
    request.setBody("{}");
    std::optional<HttpResult> result;
    transport.send(std::move(request),
                   Once<void(HttpResult)>("completion", [&](HttpResult r) { result = std::move(r); }));
    ASSERT_TRUE(loop.runUntil([&] { return result.has_value(); }, milliseconds(15'000)));
    EXPECT_STREQ(httpOutcomeName(result->outcome), httpOutcomeName(c.outcome)) << result->detail;
    EXPECT_EQ(served, c.outcome == HttpOutcome::Completed ? 1 : 0);
  }
}

}  // namespace
}  // namespace mvs::platform
