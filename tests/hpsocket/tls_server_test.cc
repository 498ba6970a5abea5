// HTTPS servers over real TLS on loopback: the same HTTP path as a plain server with TLS under
// it, the contexts and their failures, SNI, client certificates, manual handshakes, and peers
// that do not speak TLS.
#include <errno.h>

#include <atomic>
#include <thread>

#include "hpsocket/tls_contexts.h"
#include "tests/hpsocket/server_test_support.h"
#include "tests/hpsocket/tls_test_support.h"

namespace quillmere::testing {
namespace {

// Certificates are built on first use and shared by every test in the program.
const TestCertificates& Certs() {
  return TestCertificates::Get();
}

// Setup is deferred: each test builds its context before calling StartServer, because Start fails
// without one.
class TlsServerTest : public ServerTest {
 protected:
  TlsServerTest() {
    secure_ = true;
    start_in_setup_ = false;
  }
  // The default context for a.test, no client certificates.
  void SetUpContext(HP_Fn_SNI_ServerNameCallback sni = nullptr) {
    // ASSERT_TRUE inside this void helper returns only from the helper, but the failure still
    // marks the test as failed, and the message carries the server's error description.
    ASSERT_TRUE(HP_SSLServer_SetupSSLContext(server_, SSL_VM_NONE, Certs().a_cert.c_str(),
                                             Certs().a_key.c_str(), nullptr, nullptr, sni))
        << HP_Server_GetLastErrorDesc(server_);
  }
};

TEST_F(TlsServerTest, KeepAliveRequestsOverTlsInTheUsualOrder) {
  SetUpContext();
  StartServer();
  EXPECT_TRUE(HP_Server_IsSecure(server_));
  TlsClient client(port_, {.server_name = "a.test"});
  ASSERT_TRUE(client.Handshake());
  EXPECT_EQ(client.PeerCommonName(), "a.test");
  // Both requests go over one TLS connection, so each answer must say keep-alive or the second
  // Send would meet a closed connection.
  for (const char* path : {"/one", "/two"}) {
    ASSERT_TRUE(client.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(client.ReadRawResponse(),
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok");
  }
  // The server-side events are read in order; the TLS handshake event must sit between accept and
  // the first request's begin.
  const HP_CONNID id = AcceptedId();
  const Events events = recorder().EventsOf(id);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], "accept");
  EXPECT_EQ(events[1], "handshake") << "OnHandShake when TLS is up, before the first request";
  EXPECT_EQ(events[2], "begin");
  // One complete per request, counted anywhere in the list because later positions also hold the
  // second request's events.
  EXPECT_EQ(std::count(events.begin(), events.end(), "complete"), 2);
}

// Start fails with SE_SSL_ENV_NOT_READY both before any context exists and after
// CleanupSSLContext, so cleanup returns the server to that state.
TEST_F(TlsServerTest, StartNeedsAContext) {
  EXPECT_FALSE(HP_Server_Start(server_, "127.0.0.1", 0));
  EXPECT_EQ(HP_Server_GetLastError(server_), SE_SSL_ENV_NOT_READY);
  SetUpContext();
  HP_SSLServer_CleanupSSLContext(server_);
  EXPECT_FALSE(HP_Server_Start(server_, "127.0.0.1", 0)) << "cleaned up: not ready again";
  EXPECT_EQ(HP_Server_GetLastError(server_), SE_SSL_ENV_NOT_READY);
}

// Each bad context must fail with SE_SSL_ENV_NOT_READY and a description that contains both the
// file at fault and a reason phrase, matched by substring so the library's own text may surround
// them.
TEST_F(TlsServerTest, ContextsThatCannotBeBuiltSayWhy) {
  const TestCertificates& c = Certs();
  const struct {
    const char* why;
    std::string cert, key;
    const char* password;
    std::string named;  // the file the description must name
    const char* says;   // and what it must say besides OpenSSL's reason
  } cases[] = {
      {"no such certificate", "/nonexistent/cert.pem", c.a_key, nullptr, "/nonexistent/cert.pem",
       "No such file"},
      {"no such key", c.a_cert, "/nonexistent/key.pem", nullptr, "/nonexistent/key.pem",
       "No such file"},
      {"the key of another certificate", c.a_cert, c.b_key, nullptr, c.b_key,
       "key values mismatch"},
      {"a wrong password", c.a_cert, c.a_key_encrypted, "wrong", c.a_key_encrypted,
       "the password does not open it"},
      {"no password for an encrypted key", c.a_cert, c.a_key_encrypted, nullptr, c.a_key_encrypted,
       "no password was given"},
  };
  for (const auto& k : cases) {
    EXPECT_FALSE(HP_SSLServer_SetupSSLContext(server_, SSL_VM_NONE, k.cert.c_str(), k.key.c_str(),
                                              k.password, nullptr, nullptr))
        << k.why;
    EXPECT_EQ(HP_Server_GetLastError(server_), SE_SSL_ENV_NOT_READY) << k.why;
    EXPECT_NE(std::string(HP_Server_GetLastErrorDesc(server_)).find(k.named), std::string::npos)
        << k.why << ": " << HP_Server_GetLastErrorDesc(server_);
    EXPECT_NE(std::string(HP_Server_GetLastErrorDesc(server_)).find(k.says), std::string::npos)
        << k.why << ": " << HP_Server_GetLastErrorDesc(server_);
  }
  // A good setup on the same server still succeeds after all the failures, so a failed setup
  // leaves nothing behind that blocks a later one.
  EXPECT_TRUE(HP_SSLServer_SetupSSLContext(server_, SSL_VM_NONE, c.a_cert.c_str(),
                                           c.a_key_encrypted.c_str(),
                                           TestCertificates::kKeyPassword, nullptr, nullptr))
      << "the right password opens the key";
  StartServer();
  // Setup is checked again after StartServer and must be refused while the server runs.
  EXPECT_FALSE(HP_SSLServer_SetupSSLContext(server_, SSL_VM_NONE, c.a_cert.c_str(), c.a_key.c_str(),
                                            nullptr, nullptr, nullptr))
      << "only while stopped";
}

// Written by the test after AddSSLContext and read by the callback on server threads, hence
// atomic; it stays -1 until set.
std::atomic<int> g_b_index{-1};
// Returns a context index: b.test gets the added context, nobody.test gets -1, which refuses the
// handshake, and any other name gets 0, the context from SetupSSLContext.
int PickByName(LPCTSTR name) {
  const std::string n = name;
  if (n == "b.test") return g_b_index.load();
  if (n == "nobody.test") return -1;  // refused
  return 0;
}

TEST_F(TlsServerTest, ServerNameCallbackPicksTheContext) {
  SetUpContext(&PickByName);
  // The setup context is index 0, so the first added context is expected at index 1.
  g_b_index = HP_SSLServer_AddSSLContext(server_, SSL_VM_NONE, Certs().b_cert.c_str(),
                                         Certs().b_key.c_str(), nullptr, nullptr);
  EXPECT_EQ(g_b_index.load(), 1);
  StartServer();
  const struct {
    const char* sni;
    std::string expected_name;  // "" = handshake refused
  } cases[] = {
      {"b.test", "b.test"}, {"a.test", "a.test"}, {nullptr, "a.test"}, {"nobody.test", ""}};
  for (const auto& k : cases) {
    TlsClient client(port_, {.server_name = k.sni});
    const bool ok = client.Handshake();
    EXPECT_EQ(ok, !k.expected_name.empty()) << (k.sni ? k.sni : "(no name)");
    if (ok) {
      EXPECT_EQ(client.PeerCommonName(), k.expected_name);
    }
  }
}

TEST_F(TlsServerTest, ClientCertificatesAreRequiredWhenAsked) {
  // The CA file is the issuer the server checks client certificates against; client.test is signed
  // by that same CA.
  ASSERT_TRUE(HP_SSLServer_SetupSSLContext(server_, SSL_VM_PEER | SSL_VM_FAIL_IF_NO_PEER_CERT,
                                           Certs().a_cert.c_str(), Certs().a_key.c_str(), nullptr,
                                           Certs().ca_cert.c_str(), nullptr));
  StartServer();
  {
    TlsClient without(port_);
    EXPECT_FALSE(without.Handshake()) << "no certificate, no service";
  }
  // The refused connection must close on the server without ever reaching the handshake event.
  const HP_CONNID refused = AcceptedId(1);
  ASSERT_TRUE(recorder().WaitForClose(refused));
  EXPECT_FALSE(HasPrefix(recorder().EventsOf(refused), "handshake"));

  TlsClient with(port_, {.cert = Certs().client_cert.c_str(), .key = Certs().client_key.c_str()});
  ASSERT_TRUE(with.Handshake());
  ASSERT_TRUE(with.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(with.ReadRawResponse().empty());
}

TEST_F(TlsServerTest, PeersThatDoNotSpeakTlsAreClosedAndOthersServed) {
  HP_HttpServer_SetRequestTimeout(server_, 300);  // also bounds a stalled handshake
  SetUpContext();
  StartServer();
  // Three bad peers at once: raw bytes, plain HTTP and a truncated record; each must be closed
  // without a handshake, and the good client afterwards proves the server still serves.
  HttpClient garbage(port_);
  ASSERT_TRUE(garbage.Send(std::string(300, 'x')));
  HttpClient plain(port_);  // told in plain HTTP to use https
  ASSERT_TRUE(plain.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  HttpClient stalled(port_);  // the first bytes of a ClientHello record, then nothing
  ASSERT_TRUE(stalled.Send(std::string("\x16\x03\x01\x02\x00\x01", 6)));

  EXPECT_TRUE(garbage.WaitForClose());
  const std::string answer = plain.ReadRawResponse();
  // rfind with position 0 only matches at the start, so this checks that the answer begins with
  // the status line.
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("use an https:// address"), std::string::npos) << answer;
  EXPECT_TRUE(plain.WaitForClose());
  // The stalled peer gets a longer wait since it is closed only when the request timeout runs out.
  EXPECT_TRUE(stalled.WaitForClose(3s));
  for (size_t n = 1; n <= 3; ++n) {
    const HP_CONNID id = AcceptedId(n);
    ASSERT_TRUE(recorder().WaitForClose(id));
    EXPECT_FALSE(HasPrefix(recorder().EventsOf(id), "handshake")) << n;
  }
  TlsClient good(port_);
  ASSERT_TRUE(good.Handshake());
  ASSERT_TRUE(good.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(good.ReadRawResponse().empty()) << "the server keeps serving";
}

// The test certificates carry P-256 keys, so only ECDSA suites could ever be chosen here.
TEST_F(TlsServerTest, Tls12OffersOnlyForwardSecretAeadSuitesInTheServersOrder) {
  SetUpContext();
  StartServer();
  const struct {
    const char* offered;
    const char* chosen;  // null: the handshake fails
  } cases[] = {
      {"ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA256", nullptr},
      {"AES128-GCM-SHA256:AES256-GCM-SHA384", nullptr},  // no forward secrecy
      // The client's preference is ChaCha20; the server's order puts AES-GCM first.
      {"ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256",
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
  };
  for (const auto& c : cases) {
    TlsClient client(port_, {.tls12_ciphers = c.offered});
    const bool shook = client.Handshake();
    EXPECT_EQ(shook, c.chosen != nullptr) << c.offered;
    // The version is checked too because tls12_ciphers caps the client at TLS 1.2.
    if (shook && c.chosen) {
      EXPECT_STREQ(SSL_get_cipher_name(client.ssl()), c.chosen);
      EXPECT_EQ(SSL_version(client.ssl()), TLS1_2_VERSION);
    }
  }
}

TEST_F(TlsServerTest, AlpnSaysHttp11AndSessionsLiveAnHour) {
  SetUpContext();
  StartServer();
  const struct {
    std::string_view offered;
    std::string_view chosen;
  } cases[] = {
      {"\x02h2\x08http/1.1", "http/1.1"}, {"\x02h2", ""},  // not spoken here: no ALPN answer
  };
  for (const auto& c : cases) {
    TlsClient client(port_, {.alpn = c.offered});
    ASSERT_TRUE(client.Handshake());
    const unsigned char* chosen = nullptr;
    unsigned length = 0;
    // With no selection the pointer stays null and the length 0, which builds an empty view that
    // matches "".
    SSL_get0_alpn_selected(client.ssl(), &chosen, &length);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(chosen), length), c.chosen);
  }
  // TLS 1.2 hands the ticket over in the handshake; its lifetime is the session's.
  TlsClient client(port_, {.tls12_ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256"});
  ASSERT_TRUE(client.Handshake());
  SSL_SESSION* session = SSL_get_session(client.ssl());
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(SSL_SESSION_has_ticket(session));
  // The one-hour hint matches the ticket key rotation checked in TicketKeys.RotateHourly.
  EXPECT_EQ(SSL_SESSION_get_ticket_lifetime_hint(session), 3600u);
}

// The keys that seal session tickets change every hour; the one before opens its tickets for an
// hour more (asking the client to take a new one), then no more.
TEST(TicketKeys, RotateHourly) {
  TicketKeys keys;
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* mac = EVP_MAC_CTX_new(hmac);
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  const auto seal = [&](int64_t now_s) {
    // Encrypt writes the 16-byte key name here, so comparing names shows which key sealed a
    // ticket.
    std::string name(16, '\0');
    unsigned char iv[EVP_MAX_IV_LENGTH];
    EXPECT_EQ(keys.Encrypt(reinterpret_cast<unsigned char*>(name.data()), iv, cipher, mac, now_s),
              1);
    return name;
  };
  const auto open = [&](const std::string& name, int64_t now_s) {
    unsigned char iv[EVP_MAX_IV_LENGTH] = {};
    return keys.Decrypt(reinterpret_cast<const unsigned char*>(name.data()), iv, cipher, mac,
                        now_s);
  };
  // 1000000 is not a multiple of 3600 (the nearest is 997200), yet the key holds through t+3599
  // and changes at t+3600, so the hour counts from the first seal, not from clock-hour boundaries.
  const int64_t t = 1000000;
  const std::string first = seal(t);
  EXPECT_EQ(seal(t + 3599), first) << "the same key within the hour";
  EXPECT_EQ(open(first, t + 3599), 1);
  const std::string second = seal(t + 3600);
  EXPECT_NE(second, first) << "a new key after an hour";
  // Decrypt answers 1 to use a ticket, 2 to use it and issue a new one, and 0 to reject it.
  EXPECT_EQ(open(first, t + 3600), 2) << "the key before still opens, and asks for a new ticket";
  EXPECT_EQ(open(second, t + 3600), 1);
  EXPECT_EQ(open(first, t + 7200), 0) << "two hours on: gone";
  EXPECT_EQ(open(std::string(16, 'x'), t), 0) << "an unknown key";
  // Freed in the reverse order of creation; the MAC context was built from hmac.
  EVP_CIPHER_CTX_free(cipher);
  EVP_MAC_CTX_free(mac);
  EVP_MAC_free(hmac);
}

TEST_F(TlsServerTest, WithoutAutoHandshakeNothingHappensUntilStartSSLHandShake) {
  // Must be set before the server starts so accepted connections wait for a manual
  // StartSSLHandShake.
  HP_SSLServer_SetSSLAutoHandShake(server_, FALSE);
  EXPECT_FALSE(HP_SSLServer_IsSSLAutoHandShake(server_));
  SetUpContext();
  StartServer();
  TlsClient client(port_);
  std::atomic<bool> done{false};
  std::atomic<bool> ok{false};
  // The handshake runs on its own thread because SSL_connect blocks until the server answers the
  // ClientHello; the 5s bound keeps a failure from hanging the test.
  std::thread handshake([&] {
    ok = client.Handshake(5s);
    done = true;
  });
  const HP_CONNID id = AcceptedId();
  // The pause gives the server time to answer if it wrongly would; done must still be false
  // afterwards.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done.load()) << "the server has not answered the ClientHello";
  EXPECT_FALSE(HasPrefix(recorder().EventsOf(id), "handshake"));
  EXPECT_TRUE(HP_SSLServer_StartSSLHandShake(server_, id));
  handshake.join();
  EXPECT_TRUE(ok.load());
  EXPECT_TRUE(recorder().WaitForEvent("handshake " + std::to_string(id)));
  // A second start on a connection already handshaking fails and sets errno to EALREADY.
  EXPECT_FALSE(HP_SSLServer_StartSSLHandShake(server_, id)) << "already begun";
  EXPECT_EQ(errno, EALREADY);
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(client.ReadRawResponse().empty());
}

TEST_F(TlsServerTest, StartSSLHandShakeIsRefusedWithAutoHandshake) {
  SetUpContext();
  StartServer();
  TlsClient client(port_);
  ASSERT_TRUE(client.Handshake());
  // With auto handshake on, a manual start is refused with errno EPERM.
  EXPECT_FALSE(HP_SSLServer_StartSSLHandShake(server_, AcceptedId()));
  EXPECT_EQ(errno, EPERM);
}

}  // namespace
}  // namespace quillmere::testing
