// HTTPS beside HTTP, headless, end to end: a self-signed certificate made with the openssl tool
// in a temporary folder, curl as the client, and the program's own output, run log and exit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/e2e_test_support.h"
#include "tests/e2e/quillmere_process.h"

namespace quillmere::e2e {
namespace {

// A temporary folder with self-signed certificates for 127.0.0.1: cert.pem with key.pem (also
// encrypted as secret-key.pem, its password "secret" in password.txt), and other.pem with
// other-key.pem, whose key does not fit cert.pem.
class Certificates {
 public:
  // mkdtemp makes a private folder; if it fails, directory_ stays empty and ok_ false. The openssl
  // steps run in order and stop at the first failure, whose standard error is kept in problem_.
  Certificates() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quillmere_tls_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) directory_ = pattern;
    ok_ = !directory_.empty() && Make("cert.pem", "key.pem") &&
          Make("other.pem", "other-key.pem") && Encrypt("key.pem", "secret-key.pem");
    std::ofstream(Path("password.txt")) << "secret\n";
  }
  // remove_all with an error code does not throw, so a folder that cannot be removed never ends
  // the test from a destructor.
  ~Certificates() {
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
  }

  bool ok() const { return ok_; }
  const std::string& problem() const { return problem_; }
  // Names any file in the folder whether or not it exists, as missing.pem does in the start-up
  // cases.
  std::string Path(std::string_view name) const { return (directory_ / name).string(); }

 private:
  bool Make(std::string_view cert, std::string_view key) {
    // An EC key: made at once, where an RSA one takes a noticeable moment.
    const ToolResult made = RunTool(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
         "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", Path(key), "-out", Path(cert)});
    if (made.exitCode != 0) problem_ += made.err;
    return made.exitCode == 0;
  }
  // Writes an AES-256 encrypted copy of the key under the password that password.txt holds, for
  // the password-file cases.
  bool Encrypt(std::string_view key, std::string_view encrypted) {
    const ToolResult made = RunTool({"openssl", "pkey", "-in", Path(key), "-aes256", "-passout",
                                     "pass:secret", "-out", Path(encrypted)});
    if (made.exitCode != 0) problem_ += made.err;
    return made.exitCode == 0;
  }

  std::filesystem::path directory_;
  bool ok_ = false;
  std::string problem_;
};

// One program per test serves HTTP and HTTPS side by side on ports it picks; the certificates are
// made once for the whole suite, since each set takes several openssl runs.
class HeadlessHttps : public ::testing::Test {
 protected:
  // Created before the first test and deleted after the last, so every test of the suite uses the
  // same folder.
  static void SetUpTestSuite() { certificates_ = new Certificates; }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }

  // A failed ASSERT here ends the test before its body; when program_ was never made, TearDown
  // returns at once.
  void SetUp() override {
    ASSERT_TRUE(certificates_->ok()) << certificates_->problem();
    program_ = std::make_unique<QuillmereProcess>(
        std::vector<std::string>{"--headless", "--bind", "127.0.0.1", "--port", "0", "--clock-url",
                                 clock_.Url(), "--tls-cert", certificates_->Path("cert.pem"),
                                 "--tls-key", certificates_->Path("key.pem"), "--tls-port", "0"});
    port_ = program_->WaitUntilListening();
    // Both waits search the whole of standard error, so the order in which the two listening lines
    // were printed does not matter.
    tlsPort_ = program_->WaitUntilListeningForHttps();
    ASSERT_NE(port_, 0) << program_->Stderr();
    ASSERT_NE(tlsPort_, 0) << program_->Stderr();
  }

  // Stopping with SIGTERM must give exit 0, and standard error must be exactly the two listening
  // lines, so any message printed during a test fails it.
  void TearDown() override {
    if (!program_) return;
    EXPECT_EQ(program_->Stop(SIGTERM), 0) << program_->Stderr();
    EXPECT_EQ(program_->Stderr(),
              "quillmere: listening on 127.0.0.1:" + std::to_string(port_) +
                  "\nquillmere: listening on 127.0.0.1:" + std::to_string(tlsPort_) + " (https)\n")
        << "nothing but the two listening lines on standard error";
  }

  // curl over https, trusting the test's certificate; `args` go before the URL of `target`.
  ToolResult Curl(std::string_view target, std::vector<std::string> args = {}) {
    // --include puts the status line and headers into out so it can be compared with Answer();
    // --cacert trusts the test's certificate and --max-time bounds a request that hangs.
    std::vector<std::string> argv = {
        "curl",       "--silent", "--show-error", "--include",
        "--max-time", "20",       "--cacert",     certificates_->Path("cert.pem")};
    argv.insert(argv.end(), args.begin(), args.end());
    // The target goes after args, so a URL passed in args is fetched before it.
    argv.push_back("https://127.0.0.1:" + std::to_string(tlsPort_) + std::string(target));
    return RunTool(argv);
  }

  static Certificates* certificates_;
  ClockServer clock_;
  std::unique_ptr<QuillmereProcess> program_;
  std::uint16_t port_ = 0;
  std::uint16_t tlsPort_ = 0;
};

Certificates* HeadlessHttps::certificates_ = nullptr;

TEST_F(HeadlessHttps, GetAndPostAreShownLoggedAndAnsweredAsOverHttp) {
  const ToolResult get = Curl("/dir/%E4%BD%A0");
  EXPECT_EQ(get.exitCode, 0) << get.err;
  EXPECT_EQ(get.out, Answer(kNiGbk)) << "the GBK bytes, as over HTTP";
  EXPECT_EQ(program_->RunLog(), LogLine(kNiGbk)) << "in the log before the answer";

  const ToolResult post = Curl("/", {"--data-binary", "%E4%BD%A0%20b"});
  EXPECT_EQ(post.exitCode, 0) << post.err;
  EXPECT_EQ(post.out, Answer(std::string(kNiGbk) + " b"));

  // HTTP goes on beside it, into the same list and log.
  Connection plain(port_);
  // A plain HTTP request on port_ must join the same list of lines and the same run log as the two
  // HTTPS requests, in the order they came.
  ASSERT_TRUE(plain.Send("GET /plain HTTP/1.1\r\nHost: q\r\n\r\n"));
  const std::optional<Response> answer = plain.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->raw(), Answer("plain"));

  // The lines are printed by the program as it goes, so the test waits for all three before
  // comparing.
  ASSERT_TRUE(program_->WaitForLines(3));
  EXPECT_THAT(program_->Lines(),
              ElementsAre(std::string(kNiUtf8), std::string(kNiUtf8) + " b", "plain"));
  EXPECT_EQ(program_->RunLog(), LogLine(kNiGbk) + LogLine("plain")) << "POST is not logged";
}

TEST_F(HeadlessHttps, KeepAliveCarriesSeveralRequestsOverOneTlsConnection) {
  // curl reuses its connection for the second URL of the same server.
  const ToolResult both = Curl("/one", {"https://127.0.0.1:" + std::to_string(tlsPort_) + "/two",
                                        "--write-out", "%{num_connects}\n"});
  EXPECT_EQ(both.exitCode, 0) << both.err;
  // --write-out prints num_connects after each transfer: /two comes first because args go before
  // the target, and opens the connection (1); /one then reuses it (0).
  EXPECT_EQ(both.out, Answer("two") + "1\n" + Answer("one") + "0\n")
      << "one new connection, then a reused one";
}

TEST_F(HeadlessHttps, MalformedRequestShowsAnHttpsLine) {
  // http-parser knows no method "NOT": a parse error, reported with the server's scheme and
  // answered 400 before the close.
  const ToolResult bad = Curl("/", {"--request", "NOT", "--write-out", "%{http_code}\n"});
  // The --write-out status code is the last line of curl's output, so a 400 answer ends in a
  // newline, 400 and a newline.
  EXPECT_THAT(bad.out, ::testing::EndsWith("\n400\n")) << bad.err;
  Connection plain(port_);
  // The same unknown method over plain HTTP must draw a 400 and then a close; WaitForClose hands
  // back the bytes read before the close.
  ASSERT_TRUE(plain.Send("NOT / HTTP/1.1\r\n\r\n"));
  std::string answer;
  EXPECT_TRUE(plain.WaitForClose(&answer));
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  // Each parse error adds one line naming its scheme and a connection number; the HTTPS line is
  // expected first because its request was sent first.
  ASSERT_TRUE(program_->WaitForLines(2));
  const std::vector<std::string> lines = program_->Lines();
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(R"( > \[https,#[0-9]+,OnParseError\])"));
  EXPECT_THAT(lines[1], ::testing::MatchesRegex(R"( > \[http,#[0-9]+,OnParseError\])"));
  EXPECT_EQ(Curl("/after").out, Answer("after")) << "the HTTPS server goes on";
}

TEST_F(HeadlessHttps, PlainHttpOnTheHttpsPortIsToldToUseHttps) {
  // Plain text on the TLS port draws a readable 400 that asks for https, then a close, and the
  // answer does not repeat the requested path.
  Connection plain(tlsPort_);
  ASSERT_TRUE(plain.Send("GET /sneaky HTTP/1.1\r\nHost: q\r\n\r\n"));
  std::string rest;
  EXPECT_TRUE(plain.WaitForClose(&rest));
  EXPECT_THAT(rest, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_THAT(rest, HasSubstr("use an https:// address"));
  EXPECT_THAT(rest, ::testing::Not(HasSubstr("sneaky")));
  // No run log file exists, so nothing from the rejected request was logged.
  EXPECT_FALSE(program_->HasRunLog());
  EXPECT_EQ(Curl("/fine").out, Answer("fine"));
}

// Runs the program to its end with TLS options and the given certificate and key (and key
// password file).
ToolResult RunWithTls(const std::string& cert, const std::string& key,
                      const std::string& passwordFile = {}) {
  // The program is expected to end by itself; Wait() returns its exit code, or kills it after
  // kPatience if it keeps running, and its stdout lines are joined back with newlines.
  std::vector<std::string> args = {
      "--headless", "--bind",      "127.0.0.1",           "--port",     "0",  "--tls-port",
      "0",          "--clock-url", "http://127.0.0.1:1/", "--tls-cert", cert, "--tls-key",
      key};
  // The password option is added only when a file is named, so an empty passwordFile runs without
  // any password.
  if (!passwordFile.empty()) {
    args.push_back("--tls-key-password-file");
    args.push_back(passwordFile);
  }
  QuillmereProcess program(args);
  ToolResult result;
  result.exitCode = program.Wait();
  result.err = program.Stderr();
  for (const std::string& line : program.Lines()) result.out += line + "\n";
  return result;
}

TEST(HttpsStartUp, CertificateOrKeyThatCannotBeUsedEndsWithAMessageNamingTheFile) {
  // Each case must end start-up with exit 1, a single line on standard error naming the file at
  // fault with a reason, and no line on standard output.
  Certificates certificates;
  ASSERT_TRUE(certificates.ok()) << certificates.problem();
  const std::string cert = certificates.Path("cert.pem");
  const std::string key = certificates.Path("key.pem");
  const std::string missing = certificates.Path("missing.pem");
  const std::string secretKey = certificates.Path("secret-key.pem");
  const std::string wrongPassword = certificates.Path("wrong-password.txt");
  // A password other than the one secret-key.pem was encrypted with.
  std::ofstream(wrongPassword) << "guess\n";
  struct Case {
    std::string cert;
    std::string key;
    std::string passwordFile;
    std::string named;   // the file the message names
    std::string reason;  // part of OpenSSL's reason, or of what is said about it
  };
  // The first two cases both name missing.pem, once as the certificate and once as the key; the
  // third pairs cert.pem with the other certificate's key.
  const Case cases[] = {
      {missing, key, "", missing, "No such file or directory"},
      {cert, missing, "", missing, "No such file or directory"},
      {cert, certificates.Path("other-key.pem"), "", certificates.Path("other-key.pem"),
       "key values mismatch"},
      {cert, secretKey, wrongPassword, secretKey, "the password does not open it"},
      {cert, secretKey, "", secretKey, "no password was given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named + " " + c.reason);
    const ToolResult run = RunWithTls(c.cert, c.key, c.passwordFile);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.err, StartsWith("quillmere: cannot set up HTTPS: "));
    EXPECT_THAT(run.err, HasSubstr(" " + c.named + ": "));
    EXPECT_THAT(run.err, HasSubstr(c.reason));
    // The first newline being the last character means standard error holds exactly one line.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line, nothing listened";
    EXPECT_THAT(run.out, IsEmpty());
  }
}

TEST(HttpsStartUp, EncryptedKeyServesWithThePasswordFromItsFile) {
  Certificates certificates;
  ASSERT_TRUE(certificates.ok()) << certificates.problem();
  // A POST whose body comes back unchanged shows the HTTPS server started with the key opened by
  // the password from its file.
  QuillmereProcess program({"--headless", "--bind", "127.0.0.1", "--port", "0", "--tls-port", "0",
                            "--clock-url", "http://127.0.0.1:1/", "--tls-cert",
                            certificates.Path("cert.pem"), "--tls-key",
                            certificates.Path("secret-key.pem"), "--tls-key-password-file",
                            certificates.Path("password.txt")});
  const std::uint16_t port = program.WaitUntilListeningForHttps();
  ASSERT_NE(port, 0) << program.Stderr();
  const ToolResult post = RunTool({"curl", "--silent", "--show-error", "--max-time", "20",
                                   "--cacert", certificates.Path("cert.pem"), "--data-binary",
                                   "unlocked", "https://127.0.0.1:" + std::to_string(port) + "/"});
  EXPECT_EQ(post.out, "unlocked") << post.err;
  EXPECT_EQ(program.Stop(SIGTERM), 0);
}

// --allow holds on the HTTPS port as on the HTTP one: a peer it does not name is closed before
// the handshake (no certificate is ever sent), one it names is served.
TEST(HttpsAllow, OnlyTheNamedNetworksAreServed) {
  Certificates certificates;
  ASSERT_TRUE(certificates.ok()) << certificates.problem();
  for (const std::string allow : {"::1", "127.0.0.1"}) {
    SCOPED_TRACE("--allow " + allow);
    QuillmereProcess program({"--headless", "--bind", "127.0.0.1", "--port", "0", "--tls-port", "0",
                              "--clock-url", "http://127.0.0.1:1/", "--tls-cert",
                              certificates.Path("cert.pem"), "--tls-key",
                              certificates.Path("key.pem"), "--allow", allow});
    const std::uint16_t port = program.WaitUntilListeningForHttps();
    ASSERT_NE(port, 0) << program.Stderr();
    const ToolResult post = RunTool({"curl", "--silent", "--show-error", "--max-time", "20",
                                     "--cacert", certificates.Path("cert.pem"), "--data-binary",
                                     "hi", "https://127.0.0.1:" + std::to_string(port) + "/"});
    if (allow == "127.0.0.1") {
      EXPECT_EQ(post.out, "hi") << post.err;
      EXPECT_TRUE(program.WaitForLine("hi"));
    } else {
      // The refused peer is closed before any handshake, so curl fails without a certificate
      // error, and the program reports one refused connection and its last address.
      EXPECT_NE(post.exitCode, 0);
      EXPECT_THAT(post.err, Not(HasSubstr("certificate"))) << "no handshake began";
      EXPECT_TRUE(program.WaitForStderr(
          "quillmere: refused 1 connection from addresses not allowed (last: 127.0.0.1)\n"));
      // A refused connection adds no printed line.
      EXPECT_THAT(program.Lines(), IsEmpty());
    }
    EXPECT_EQ(program.Stop(SIGTERM), 0) << program.Stderr();
  }
}

}  // namespace
}  // namespace quillmere::e2e
