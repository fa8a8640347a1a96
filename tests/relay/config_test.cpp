// kqRelay's configuration as the program reads it: every bad file is refused
// with status 2 and a line naming the file, the line and the key; a good one
// is described without its secrets.
#include "relay_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kq::test {
namespace {

// Runs the relay binary as a child process on configuration files written to a temporary
// directory, and judges it only by its exit status and what it prints. The fixture's check() puts
// a data_dir line before the body a test gives it and runs --check-config on the result. Tables of
// cases feed it: one for single faults in the file, one for certificate and key pairs, whose files
// are copied in with chosen permissions first. The remaining tests cover the password file, the
// description of a good configuration and the command line itself.
struct BadConfig {
    const char* name;
    std::string body;       // after the data_dir line
    int line;               // the line the error names
    // A path with indexes from zero, such as account[0].name. It is "" for the case that is not
    // TOML, where there is no key to name.
    const char* key;        // the key it names
    const char* what;       // a piece of the reason
};

constexpr const char* Account =
    "[[account]]\nname = \"shop\"\ngateways = [\"127.0.0.1:9500\"]\nuser = \"admin\"\npassword_env = \"KQ_TEST_PW\"\n";

class RelayConfig : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each one works in its own directory. Only
    // paths are set here: check() writes relay.toml, and the password file exists only in the test
    // that writes it.
    void SetUp() override {
        dir = makeTempDir();
        file = dir + "/relay.toml";
        secret = dir + "/secret";
    }

    // Overwrites relay.toml, so it can be called repeatedly within a test. The default password is
    // a text found nowhere else in the configuration, which lets a test search the output for it
    // to see whether it leaked.
    ProcessResult check(const std::string& body, const std::string& password = "pw-never-printed") {
        writeFile(file, "data_dir = \"" + dir + "/data\"\n" + body);
        ProcessOptions options;
        options.environment["KQ_TEST_PW"] = password;
        // Set but empty, which must be refused as not set, just like a variable that is absent.
        // KQ_TEST_UNSET stands for the absent one in the cases, so it must not be added here.
        options.environment["KQ_TEST_EMPTY"] = "";
        return runProcess({relayBinary(), "--check-config", file}, options);
    }

    std::string dir, file, secret;
};

TEST_F(RelayConfig, EachBadFileIsRefusedNamingFileLineAndKey) {
    const std::string account = Account;
    const std::vector<BadConfig> cases = {
        {"unknown top-level key", std::string("dta_dir = 1\n") + account, 2, "dta_dir", "unknown key"},
        {"unknown account key", account + "conections = 4\n", 7, "account[0].conections", "unknown key"},
        {"wrong type", account + "connections = \"4\"\n", 7, "account[0].connections", "must be an integer"},
        {"out of range", account + "connections = 0\n", 7, "account[0].connections", "from 1 to 1000"},
        {"duplicate account", account + account, 8, "account[1].name", "defined twice"},
        {"unset password variable",
         "[[account]]\nname = \"a\"\ngateways = [\"127.0.0.1:9500\"]\nuser = \"u\"\npassword_env = \"KQ_TEST_UNSET\"\n", 6,
         "account[0].password_env", "KQ_TEST_UNSET is not set"},
        {"empty password variable",
         "[[account]]\nname = \"a\"\ngateways = [\"127.0.0.1:9500\"]\nuser = \"u\"\npassword_env = \"KQ_TEST_EMPTY\"\n", 6,
         "account[0].password_env", "is not set"},
        {"missing password file",
         "[[account]]\nname = \"a\"\ngateways = [\"127.0.0.1:9500\"]\nuser = \"u\"\npassword_file = \"/nonexistent/pw\"\n",
         6, "account[0].password_file", "cannot read"},
        {"no password at all", "[[account]]\nname = \"a\"\ngateways = [\"127.0.0.1:9500\"]\nuser = \"u\"\n", 2,
         "account[0].password_env", "missing"},
        {"bad gateway", "[[account]]\nname = \"a\"\ngateways = [\"gw.example\"]\nuser = \"u\"\npassword_env = \"KQ_TEST_PW\"\n",
         4, "account[0].gateways[0]", "HOST:PORT"},
        {"bad account name", "[[account]]\nname = \"../x\"\ngateways = [\"127.0.0.1:1\"]\nuser = \"u\"\npassword_env = \"KQ_TEST_PW\"\n",
         3, "account[0].name", "letters, digits"},
        {"bad listen", "[http]\nlisten = [\"localhost\"]\n" + account, 3, "http.listen[0]", "ADDRESS:PORT"},
        {"unknown http key", "[http]\nmax_body = 5\n" + account, 3, "http.max_body", "unknown key"},
        {"tls_cert without tls_key", "[http]\ntls_cert = \"c.pem\"\n" + account, 3, "http.tls_cert", "go together"},
        {"webhook event", account + "[[webhook]]\nurl = \"https://a.example/h\"\nevents = [\"message.sent\"]\nsecret_env = \"KQ_TEST_PW\"\n",
         9, "webhook[0].events[0]", "unknown event"},
        {"webhook secret unset", account + "[[webhook]]\nurl = \"https://a.example/h\"\nevents = [\"*\"]\nsecret_env = \"KQ_TEST_UNSET\"\n",
         10, "webhook[0].secret_env", "is not set"},
        {"webhook ca_file unreadable",
         account + "[[webhook]]\nurl = \"https://a.example/h\"\nevents = [\"*\"]\nsecret_env = \"KQ_TEST_PW\"\n"
                   "ca_file = \"/nonexistent/ca.pem\"\n",
         11, "webhook[0].ca_file", "cannot read"},
        {"webhook ca_file on http",
         account + "[[webhook]]\nurl = \"http://a.example/h\"\nevents = [\"*\"]\nsecret_env = \"KQ_TEST_PW\"\n"
                   "ca_file = \"/etc/hostname\"\n",
         11, "webhook[0].ca_file", "needs an https:// url"},
        {"webhook max_age_s", account + "[[webhook]]\nurl = \"https://a.example/h\"\nevents = [\"*\"]\nsecret_env = \"KQ_TEST_PW\"\n"
                                        "max_age_s = 0\n",
         11, "webhook[0].max_age_s", "from 1 to"},
        {"webhook unknown key", account + "[[webhook]]\nurl = \"https://a.example/h\"\nevents = [\"*\"]\nsecret_env = \"KQ_TEST_PW\"\n"
                                          "retry_ms = 5\n",
         11, "webhook[0].retry_ms", "unknown key"},
        {"not TOML", "data = [\n", 2, "", "end-of-file"},
        {"no account", "[http]\n", 1, "account", "at least one"},
        {"negative retention", "retention_days = -1\n" + account, 2, "retention_days", "from 0 to 3650"},
        {"retention as text", "retention_days = \"30\"\n" + account, 2, "retention_days", "must be an integer"},
        {"retention shorter than a key is kept", "retention_days = 1\n" + account + "message_ttl_s = 172800\n", 2,
         "retention_days", "shorter than account[0].message_ttl_s"},
    };
    for (const auto& bad : cases) {
        // The checks below do not stop at a failure, so the remaining cases still run; the trace
        // tells which case a failure belongs to.
        SCOPED_TRACE(bad.name);
        const ProcessResult result = check(bad.body);
        EXPECT_EQ(result.status, 2);
        // File, line and key are searched for as one string, so a right key reported on a wrong
        // line fails. With an empty key this ends after the colon and space, and only the file and
        // line are tested.
        const std::string where = file + ":" + std::to_string(bad.line) + ": " + bad.key;
        EXPECT_NE(result.err.find(where), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(bad.what), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("pw-never-printed"), std::string::npos);
    }
}

// The same body is checked twice with only the file's mode changed, so the permission bits alone
// decide between status 2 and 0.
TEST_F(RelayConfig, PasswordFileOpenToOthersIsRefusedAndAPrivateOneIsTaken) {
    writeFile(secret, "file-secret-never-printed\n");
    const std::string body =
        "[[account]]\nname = \"a\"\ngateways = [\"127.0.0.1:9500\"]\nuser = \"u\"\npassword_file = \"" + secret + "\"\n";
    ::chmod(secret.c_str(), 0640);
    ProcessResult result = check(body);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find(file + ":6: account[0].password_file"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("0600"), std::string::npos) << result.err;

    ::chmod(secret.c_str(), 0600);
    result = check(body);
    EXPECT_EQ(result.status, 0) << result.err;
    // The description names where the password comes from, by path, while the content of the file
    // must stay out of it.
    EXPECT_NE(result.out.find("password from file " + secret), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("file-secret-never-printed"), std::string::npos);
}

struct TlsCase {
    const char* name;
    std::string cert, key;  // file names in the test certificates' folder, or a path
    mode_t keyMode;
    // Also decides which outcome is expected: "" means status 0 with `what` in the normal output,
    // and a key means status 2 with `what` in the error.
    const char* key_;       // the key the error names, "" for none
    const char* what;
};

TEST_F(RelayConfig, TheHttpsCertificateAndKeyAreCheckedAtStart) {
    const std::string certs = KQ_TEST_CERTS_DIR;
    const std::vector<TlsCase> cases = {
        {"a good pair", "server.crt", "server.key", 0600, "", "HTTPS with tls_cert"},
        {"a key others may read", "server.crt", "server.key", 0640, "http.tls_key", "0600"},
        {"a missing certificate", "/nonexistent/server.crt", "server.key", 0600, "http.tls_cert", "cannot read"},
        {"a key given as the certificate", "server.key", "server.key", 0600, "http.tls_cert", "no PEM certificate"},
        {"a certificate given as the key", "server.crt", "server.crt", 0600, "http.tls_key", "no PEM private key"},
        {"the key of another certificate", "server.crt", "wrong-name.key", 0600, "http.tls_key", "is not the key of"},
    };
    for (const auto& tls : cases) {
        SCOPED_TRACE(tls.name);
        // Copies a test certificate or key into the fixture's directory, so that the mode can be
        // changed without touching the shared originals. An absolute path is returned as it is,
        // which keeps the missing certificate missing.
        const auto place = [&](const std::string& name, const std::string& as, mode_t mode) {
            if (name.front() == '/') return name;
            const std::string path = dir + "/" + as;
            // A fatal ASSERT_EQ would not compile here, since GoogleTest allows it only in
            // functions returning void.
            EXPECT_EQ(runProcess({"/bin/cp", certs + "/" + name, path}).status, 0);
            ::chmod(path.c_str(), mode);
            return path;
        };
        const std::string cert = place(tls.cert, "tls.crt", 0644);
        const std::string key = place(tls.key, "tls.key", tls.keyMode);
        const ProcessResult result =
            check("[http]\ntls_cert = \"" + cert + "\"\ntls_key = \"" + key + "\"\n" + Account);
        if (!*tls.key_) {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_NE(result.out.find(tls.what), std::string::npos) << result.out;
            continue;
        }
        EXPECT_EQ(result.status, 2);
        const int line = std::string(tls.key_) == "http.tls_cert" ? 3 : 4;
        EXPECT_NE(result.err.find(file + ":" + std::to_string(line) + ": " + tls.key_), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(tls.what), std::string::npos) << result.err;
    }
}

TEST_F(RelayConfig, CheckConfigDescribesWhatWouldRunWithoutSecrets) {
    const ProcessResult result = check(std::string("drain_seconds = 3\nretention_days = 0\n[http]\nlisten = [\"127.0.0.1:8080\", \"[::1]:8081\"]\n") +
                                       Account + "connections = 4\nretry_codes = [88, 89]\nmax_rate = 2.5\n" +
                                       "[[webhook]]\nurl = \"https://app.example/h\"\nevents = [\"*\"]\nsecret_env = \"KQ_TEST_PW\"\n");
    ASSERT_EQ(result.status, 0) << result.err;
    // The last piece belongs to the webhook, which sets none of these three numbers, so it shows
    // that defaults are described too. The retry codes are printed joined by a comma without a
    // space, unlike in the file.
    for (const char* piece : {"listen 127.0.0.1:8080 [::1]:8081", "account shop: gateways 127.0.0.1:9500",
                              "password from environment variable KQ_TEST_PW", "connections 4", "retry_codes 88,89",
                              "max_rate 2.5", "drain_seconds 3", "retention_days 30", "webhook https://app.example/h",
                              "connections 4; max_age_s 86400; retry_base_ms 5000"})
        EXPECT_NE(result.out.find(piece), std::string::npos) << piece << "\n" << result.out;
    EXPECT_EQ(result.out.find("pw-never-printed"), std::string::npos);
    // The run succeeds, so both streams are searched: a password could slip into a diagnostic as
    // well as into the description.
    EXPECT_EQ(result.err.find("pw-never-printed"), std::string::npos);
}

TEST_F(RelayConfig, UsageErrorsEndWithStatusTwo) {
    // Covers no arguments at all, an unknown option, an option without its value, incomplete or
    // unknown token commands, and a configuration path at which no file was written.
    const std::vector<std::vector<std::string>> lines = {
        {},
        {"--bogus"},
        {"--config"},
        {"token"},
        {"token", "add", "x"},
        {"token", "add", "x", "--scope", "write"},
        {"token", "frob"},
        {"--check-config", dir + "/missing.toml"},
    };
    for (const auto& arguments : lines) {
        std::vector<std::string> argv = {relayBinary()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const ProcessResult result = runProcess(argv);
        // The first entry is empty, so arguments[0] may be read only after the check for that.
        EXPECT_EQ(result.status, 2) << (arguments.empty() ? "(none)" : arguments[0]) << "\n" << result.err;
    }
    // The counterpart to the errors above: help that was asked for is a success and goes to the
    // normal output.
    const ProcessResult help = runProcess({relayBinary(), "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("token add NAME"), std::string::npos);
}

}  // namespace
}  // namespace kq::test
