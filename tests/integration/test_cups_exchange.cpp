// The update-info exchange against the CUPS simulator: request, client authentication,
// trust, time limits, retry rhythm, main/backup sets, file modes and failure causes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <json-c/json.h>

#include "bstn/bridge_bstn_cups.h"
#include "bstn/bridge_bstn_cups_internal.h"
#include "common/bridge_utils.h"
#include "support/test_support.h"

using kes_test::contains;
using kes_test::read_file;
using kes_test::reference_crc32;
using kes_test::write_file;

namespace {

constexpr int STOP = 4242;   // returned by the recording wait to end the bootstrap loop
std::vector<unsigned> delays;
int record_wait(unsigned seconds) {
    delays.push_back(seconds);
    return delays.size() >= 2 ? STOP : 0;
}

// One line the simulator printed; `field` reads the request body, `header` its headers.
struct Record {
    bridge_json_ptr line, body;
    static std::string member(json_object *o, const char *key) {
        json_object *v = nullptr;
        if (!o || !json_object_object_get_ex(o, key, &v) || json_object_get_type(v) == json_type_null) return "<none>";
        return json_object_get_string(v);
    }
    std::string get(const char *key) const { return member(line.get(), key); }
    std::string field(const char *key) const { return member(body.get(), key); }
    std::string header(const char *key) const {
        json_object *h = nullptr;
        json_object_object_get_ex(line.get(), "headers", &h);
        return member(h, key);
    }
};

class CupsExchange : public ::testing::Test {
public:
    static void SetUpTestSuite() { certs = new kes_test::TempDir(); ASSERT_TRUE(kes_test::make_certs(certs->path())); }
    static void TearDownTestSuite() { delete certs; }
    void SetUp() override { fresh(); }
    void TearDown() override { peer.stop(); bridge_bstn_cups_transfer_limits = BRIDGE_BSTN_CUPS_LIMITS; }
    void fresh() {
        peer.stop();
        tmp = std::make_unique<kes_test::TempDir>();
        delays.clear();
        bridge_bstn_cups_retry_wait = record_wait;
        bridge_bstn_cups_transfer_limits = BRIDGE_BSTN_CUPS_LIMITS;
        kes_test::point_credentials_at(tmp->path());
        bridge_cfg_general &g = bridge_config_get_root()->general;
        kes_test::set_text(g.gw_eui, "00-16-c0-01-ff-10-a2-35");
        kes_test::set_text(g.package, "1.7.1");
    }
    bridge_cfg_creds &cups() { return bridge_config_get_root()->cups; }
    bridge_cfg_creds &lns() { return bridge_config_get_root()->lns; }
    static std::string cert(const std::string &name) { return read_file(certs->file(name)); }
    void start_peer(std::vector<std::string> args) {
        args.insert(args.begin(), {kes_test::python(), kes_test::source_dir() + "/sim/cups_peer.py", "--certs", certs->path()});
        port = std::stoi(peer.start(args, "READY"));
    }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port); }
    void keypair_set() {
        for (auto [path, name] : {std::pair{cups().trust, "ca.pem"}, {cups().cert, "client.pem"}, {cups().key, "client.key"}})
            write_file(path, cert(name));
    }
    void token_set(bool backup, const std::string &token) {
        const bridge_bstn_cred_files f = bridge_bstn_cups_cred_files(cups(), backup);
        write_file(f.trust, cert("ca.pem"));
        write_file(f.key, token);
    }
    // Runs the bootstrap with the log at DEBUG on standard error (the daemon's -v 3 -d).
    int bootstrap() {
        bridge_log_init(BRIDGE_LOG_DEBUG, true);
        kes_test::StderrCapture cap;
        const int rc = bridge_bstn_cups_bootstrap();
        log = cap.stop();
        return rc;
    }
    // The requests the simulator has printed so far (it prints before answering).
    std::vector<Record> requests() {
        std::vector<Record> out;
        for (std::string line; !(line = peer.read_line(300)).empty();) {
            Record r{bridge_json_ptr(json_tokener_parse(line.c_str())), nullptr};
            if (r.get("path") == "<none>") continue;   // a TLS failure or a silent connection
            r.body.reset(json_tokener_parse(r.get("body").c_str()));
            out.push_back(std::move(r));
        }
        return out;
    }

    static kes_test::TempDir *certs;
    std::unique_ptr<kes_test::TempDir> tmp;
    kes_test::Process peer;
    int port = 0;
    std::string log;
};
kes_test::TempDir *CupsExchange::certs = nullptr;

// Under umask 0 every written file is private, and longer earlier contents leave no trace.
TEST_F(CupsExchange, KeypairUpdateIsBackedUpAndAppliedPrivatelyWithoutSecretsInTheLog) {
    start_peer({"--require-cert", "--respond", R"({"cups_uri": "https://cups.example/next", "lns_uri": "wss://lns.example",)"
                R"( "lns_creds": {"trust": "ca.der", "cert": "client_ec.der", "key": "client_ec.key.der"}})"});
    keypair_set();
    write_file(cups().uri, base() + "/cups/main\n  \t\n");
    write_file(lns().uri, "wss://old.lns:8887\n");
    write_file(lns().trust, "old lns trust");
    const std::string old_key = "Authorization: Bearer old\r\n" + std::string(9000, '#');
    write_file(lns().key, old_key);
    const mode_t saved = umask(0);
    const int rc = bootstrap();
    umask(saved);
    ASSERT_EQ(rc, 0) << log;
    auto recs = requests();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].get("path") + " " + recs[0].get("client_cn"), "/cups/update-info 0016c001ff10a235");
    EXPECT_EQ(recs[0].field("router") + " " + recs[0].field("cupsUri") + " " + recs[0].field("tcUri"),
              "00-16-c0-01-ff-10-a2-35 " + base() + "/cups/main wss://old.lns:8887");
    EXPECT_EQ(recs[0].field("cupsCredCrc"), std::to_string(reference_crc32(cert("ca.pem") + cert("client.pem") + cert("client.key"))));
    EXPECT_EQ(recs[0].field("tcCredCrc"), std::to_string(reference_crc32("old lns trust" + old_key)));
    EXPECT_TRUE(delays.empty());
    // The CUPS set was backed up before the update was applied.
    EXPECT_EQ(read_file(cups().uri_backup) + read_file(cups().cert_backup) + read_file(cups().key_backup),
              base() + "/cups/main\n  \t\n" + cert("client.pem") + cert("client.key"));
    EXPECT_EQ(read_file(cups().uri) + " " + read_file(lns().uri), "https://cups.example/next wss://lns.example");
    EXPECT_EQ(read_file(lns().trust) + read_file(lns().cert), cert("ca.pem") + cert("client_ec.pem"));
    EXPECT_EQ(read_file(lns().key).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_FALSE(contains(read_file(lns().key), "#"));
    for (const char *path : {cups().uri, cups().uri_backup, cups().key_backup, lns().uri, lns().trust, lns().key}) {
        struct stat st {};
        EXPECT_TRUE(stat(path, &st) == 0 && (st.st_mode & 07777) == 0600) << path;
    }
    // At DEBUG neither the answer (which holds a key) nor the old token shows.
    EXPECT_FALSE(contains(log, "0x000000: ") || contains(log, "Bearer old")) << log;
}

// The simulator answers 500 to a request without tcUri, as the reference server does.
TEST_F(CupsExchange, TokenOnAGatewayWithoutLnsFilesSendsEmptyTcUri) {
    // A trailing CR LF is cut off. A lone LF is sent as it is: libcurl then ends the header
    // block early, so only the authorization arrives intact and the server answers 500.
    const std::pair<std::string, int> cases[] = {{"Authorization: Bearer main-token\r\n", 0},
                                                 {"Authorization: Bearer main-token", 0},
                                                 {"Authorization: Bearer main-token\n", STOP}};
    start_peer({"--token", "Authorization: Bearer main-token"});
    write_file(cups().uri, base() + "/");
    for (const auto &[key_file, rc] : cases) {
        SCOPED_TRACE(key_file);
        delays.clear();
        token_set(false, key_file);
        ASSERT_EQ(bootstrap(), rc) << log;
        auto recs = requests();
        ASSERT_EQ(recs.size(), rc == 0 ? 1u : 2u);
        EXPECT_EQ(recs[0].header("authorization") + " " + recs[0].get("client_cn"), "Bearer main-token <none>");
        EXPECT_FALSE(contains(log, "main-token")) << log;
        if (rc == 0) {
            EXPECT_EQ(recs[0].field("tcUri") + "|" + recs[0].field("tcCredCrc") + "|" + recs[0].field("cupsCredCrc"),
                      "|0|" + std::to_string(reference_crc32(cert("ca.pem") + key_file)));
        }
    }
}

TEST_F(CupsExchange, BackupSetAnsweredAfterMainRefusedIsAppliedWithoutBackupCopy) {
    start_peer({"--token", "Authorization: Bearer backup", "--respond",
                R"({"cups_creds": {"trust": "ca.der", "token": "Authorization: Bearer fresh"}})"});
    token_set(false, "Authorization: Bearer main");
    token_set(true, "Authorization: Bearer backup");
    write_file(cups().uri, base() + "/main/x");
    write_file(cups().uri_backup, base() + "/backup/x");
    write_file(lns().uri, "wss://lns.main");
    write_file(lns().uri_backup, "wss://lns.backup");
    ASSERT_EQ(bootstrap(), 0) << log;
    auto recs = requests();
    ASSERT_EQ(recs.size(), 2u);
    // The checksums describe the main set in both requests.
    const std::string main_crc = std::to_string(reference_crc32(cert("ca.pem") + "Authorization: Bearer main"));
    EXPECT_EQ(recs[0].get("path") + " " + recs[0].get("status") + " " + recs[0].field("cupsCredCrc"),
              "/main/update-info 401 " + main_crc);
    EXPECT_EQ(recs[1].get("path") + " " + recs[1].get("status") + " " + recs[1].field("cupsCredCrc") + " " +
                  recs[1].field("tcUri"), "/backup/update-info 200 " + main_crc + " wss://lns.backup");
    EXPECT_TRUE(delays.empty());
    // Applied to the main files; the backup files, the only set known to work, stay.
    EXPECT_EQ(read_file(cups().key) + "|" + read_file(cups().key_backup) + "|" + read_file(cups().uri_backup),
              "Authorization: Bearer fresh|Authorization: Bearer backup|" + base() + "/backup/x");
}

// A failed transfer is retried 15 s later, a refused connection 5 s later; failures before
// any transfer end the bootstrap. Each error names its cause (the log texts listed).
TEST_F(CupsExchange, FailuresAreRetriedOrEndTheBootstrapAndNameTheirCause) {
    using Arrange = std::function<void(CupsExchange *)>;
    const auto limits = [](long connect_ms, long slow_s, size_t max_body) {
        return [=](CupsExchange *t) { t->keypair_set(); bridge_bstn_cups_transfer_limits = {connect_ms, slow_s, max_body}; };
    };
    const Arrange keypair = [](CupsExchange *t) { t->keypair_set(); };
    const struct {
        const char *fault;
        std::vector<std::string> peer;   // the simulator's answers before "no update", or its certificate
        Arrange arrange;
        int rc;                          // 0: "no update" taken after the delays; STOP: every attempt failed
        std::vector<unsigned> delays;
        size_t requests;
        std::vector<std::string> log;
    } cases[] = {
        {"status 500 taken", {"500"}, keypair, 0, {15}, 2, {"CUPS response code: 500"}},
        {"silent server holds the bridge", {"silent"}, limits(1500, 60, 1000), 0, {15}, 1, {"[0x1c]", "1500 ms"}},
        {"trickling server holds the bridge", {"trickle"}, limits(30000, 2, 1000), 0, {15}, 2, {"1 byte/s for 2 s"}},
        {"oversized answer taken", {R"({"blob": ")" + std::string(200, 'a') + R"("})"}, limits(30000, 60, 64), 0, {15}, 2,
         {"64 bytes"}},
        {"CA outside cups.trust trusted", {"other_server"}, keypair, STOP, {15, 15}, 0, {"[0x3c]", "(main set)", "certificate"}},
        {"no retry after both sets refused", {"401", "401"},
         [](CupsExchange *t) {
             t->token_set(false, "Authorization: Bearer main");
             t->token_set(true, "Authorization: Bearer backup");
             write_file(t->cups().uri_backup, t->base() + "/");
         }, 0, {15}, 3, {"CUPS response code: 401"}},
        {"refused connection retried late",  {}, [](CupsExchange *t) {
             t->keypair_set();
             write_file(t->cups().uri, "https://127.0.0.1:1/");   // nothing listens on port 1
         }, STOP, {5, 5}, 0, {"[0x7]", "update-info (main set)"}},
        {"no credential files", {}, [](CupsExchange *) {}, -ENOENT, {}, 0, {"cups_key from main set: No such file"}},
        {"empty CUPS URI", {}, [](CupsExchange *t) { t->keypair_set(); write_file(t->cups().uri, ""); }, 1, {}, 0, {"cups_uri"}},
        {"http:// CUPS URI contacted", {}, [](CupsExchange *t) {
             t->keypair_set();
             write_file(t->cups().uri, "http://127.0.0.1:" + std::to_string(t->port));
         }, -EPROTONOSUPPORT, {}, 0, {"\"http\"", "cups_uri"}},
        {"token too long", {}, [](CupsExchange *t) { t->token_set(false, std::string(512, 't')); }, -ENOBUFS, {}, 0,
         {"No buffer space available: ", "cups_key (main set)"}},
        {"LNS URI unreadable", {}, [](CupsExchange *t) { t->keypair_set(); mkdir(t->lns().uri, 0700); }, -EISDIR, {}, 0,
         {"Is a directory", "lns_uri (main set)"}},
        {"update applied although its backup failed", {R"({"lns_uri": "wss://applied"})"}, [](CupsExchange *t) {
             t->keypair_set();
             kes_test::set_text(t->cups().uri_backup, t->tmp->file("no/dir"));
         }, -ENOENT, {}, 1, {"no/dir"}},
        {"backup set missing after a 401", {"401"}, keypair, -ENOENT, {}, 1, {"cups_key_backup from backup set"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        fresh();
        std::vector<std::string> args;
        for (const std::string &spec : c.peer) args.insert(args.end(), {spec == "other_server" ? "--server" : "--respond", spec});
        args.insert(args.end(), {"--respond", "empty"});
        start_peer(args);
        write_file(cups().uri, base());
        c.arrange(this);
        EXPECT_EQ(bootstrap(), c.rc) << log;
        EXPECT_EQ(delays, c.delays);
        for (const std::string &text : c.log) EXPECT_TRUE(contains(log, text)) << text << "\n" << log;
        const auto recs = requests();
        EXPECT_EQ(recs.size(), c.requests);
        for (const Record &r : recs) EXPECT_EQ(r.get("path"), "/update-info");   // resolved against a URI without a path
        EXPECT_FALSE(contains(read_file(lns().uri), "applied"));
        // Only a complete answer to the main set leads to a backup copy.
        EXPECT_EQ(kes_test::file_exists(cups().uri_backup) && read_file(cups().uri_backup) == base(), c.rc == 0);
    }
}

} // namespace
