// The TLS context from the command line's files, against the recording fake of the engine.
#include "app/tls_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/fake_engine.h"
#include "tests/support/temporary_folder.h"

namespace quillmere {
namespace {

using namespace test_support;
using ::testing::ElementsAre;

// Tests SetUpTlsContext against the recording fake engine. SetUp writes a certificate and a key
// file into a temporary folder. Each test calls SetUpTlsContext with those paths, then checks the
// arguments recorded for HP_SSLServer_SetupSSLContext or the error text. Failing cases script the
// engine's answers with Returns, and fake_hpsocket::Reset clears the fake between table cases.
class TlsSetupTest : public FakeEngineTest {
 protected:
  void SetUp() override {
    FakeEngineTest::SetUp();
    // The contents need not be PEM: the engine here is the fake.
    tls_.certificateFile = Write("cert.pem", "certificate");
    tls_.keyFile = Write("key.pem", "key");
  }

  // Binary mode keeps \r\n as written, which the password cases rely on; the full path is
  // returned.
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = (directory_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // The password the engine was given, as the fake writes it ("null" for none).
  std::string PasswordGiven() {
    // Index 4 is the password: the recorded arguments are the server, "0", certificate, key, then
    // the password and two more, as the first test shows. Zero or several calls give a string no
    // case expects.
    const std::vector<Call> calls = CallsTo("HP_SSLServer_SetupSSLContext");
    return calls.size() == 1 ? calls[0].args[4] : "no single call";
  }

  TemporaryFolder folder_{"tls_setup_"};
  // Declared after folder_, so folder_ is built first and its path is ready here.
  const std::filesystem::path directory_ = folder_.path();
  HttpServerComponent component_;
  TlsOptions tls_;
  std::string error_;
};

TEST_F(TlsSetupTest, HandsTheFilesToTheEngineWithoutClientCertificates) {
  EXPECT_TRUE(SetUpTlsContext(component_, kSecureServer, tls_, error_));
  // The file paths arrive quoted; the password and the two last arguments are all "null".
  EXPECT_THAT(CallsTo("HP_SSLServer_SetupSSLContext"),
              ElementsAre(Call{"HP_SSLServer_SetupSSLContext",
                               {kSecureServerArg, "0", "\"" + tls_.certificateFile + "\"",
                                "\"" + tls_.keyFile + "\"", "null", "null", "null"}}));
  EXPECT_EQ(error_, "");
}

TEST_F(TlsSetupTest, ThePasswordIsTheFirstLineOfItsFile) {
  struct Case {
    std::string content;
    std::string given;
  };
  // Example: "s3cret\r\nsecond line\n" gives "s3cret": only the first line is taken and its \r is
  // dropped, while blanks inside the line stay.
  const Case cases[] = {
      {"s3cret\n", "\"s3cret\""},
      {"s3cret", "\"s3cret\""},
      {"s3cret\r\nsecond line\n", "\"s3cret\""},
      {" with blanks \n", "\" with blanks \""},
      // An empty first line is no password: an unencrypted key.
      {"\nlater", "null"},
      {"", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.content));
    // Each case must see exactly one call, so the previous case's record is cleared.
    fake_hpsocket::Reset();
    tls_.keyPasswordFile = Write("password", c.content);
    EXPECT_TRUE(SetUpTlsContext(component_, kSecureServer, tls_, error_));
    EXPECT_EQ(PasswordGiven(), c.given);
  }
}

TEST_F(TlsSetupTest, FailuresNameTheFileAndTheReason) {
  const std::string missing = (directory_ / "missing.pem").string();
  const std::string cert = tls_.certificateFile;
  const std::string key = tls_.keyFile;
  // These engine reasons already name the file, so they appear unchanged after the prefix.
  const std::string loadCert = "cannot load the certificate " + cert + ": no start line";
  const std::string mismatch =
      "the key " + key + " does not match the certificate " + cert + ": key values mismatch";
  struct Case {
    std::string certificate;
    std::string key;
    std::optional<std::string> engineReason;  // none: the engine gives none
    std::string error;
  };
  const Case cases[] = {
      // The engine's reason names the file: it is the message.
      {cert, key, loadCert, "cannot set up HTTPS: " + loadCert},
      {cert, key, mismatch, "cannot set up HTTPS: " + mismatch},
      // It does not: the file is named here.
      {missing, key, "system lib",
       "cannot set up HTTPS: cannot load the certificate " + missing + ": system lib"},
      {missing, key, std::nullopt,
       "cannot set up HTTPS: cannot load the certificate " + missing +
           ": No such file or directory"},
      {cert, missing, "no key", "cannot set up HTTPS: cannot load the key " + missing + ": no key"},
      {cert, key, "key values mismatch",
       "cannot set up HTTPS: cannot use the certificate " + cert + " with the key " + key +
           ": key values mismatch"},
      {cert, key, std::nullopt,
       "cannot set up HTTPS: cannot use the certificate " + cert + " with the key " + key +
           ": no reason given"},
      // A file name inside another word names nothing.
      {cert, key, "x" + cert + "x: odd",
       "cannot set up HTTPS: cannot use the certificate " + cert + " with the key " + key + ": x" +
           cert + "x: odd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    fake_hpsocket::Reset();
    // Every case fails in the engine; GetLastErrorDesc gives the scripted reason, or nullptr when
    // there is none.
    Returns(HP_SSLServer_SetupSSLContext, {FALSE});
    Returns(HP_Server_GetLastErrorDesc, {c.engineReason ? c.engineReason->c_str() : nullptr});
    // As the table expects, a missing certificate is named alone, a missing key likewise, and with
    // both present the pair is named. For example, missing.pem with "system lib" gives "cannot
    // load the certificate …/missing.pem: system lib".
    tls_.certificateFile = c.certificate;
    tls_.keyFile = c.key;
    EXPECT_FALSE(SetUpTlsContext(component_, kSecureServer, tls_, error_));
    EXPECT_EQ(error_, c.error);
  }
}

TEST_F(TlsSetupTest, AnUnreadablePasswordFileStopsBeforeTheEngine) {
  tls_.keyPasswordFile = (directory_ / "no-password").string();
  EXPECT_FALSE(SetUpTlsContext(component_, kSecureServer, tls_, error_));
  // The reason is the system's text for the failed read.
  EXPECT_EQ(error_, "cannot read the key password file " + *tls_.keyPasswordFile +
                        ": No such file or directory");
  EXPECT_THAT(CallsTo("HP_SSLServer_SetupSSLContext"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quillmere
