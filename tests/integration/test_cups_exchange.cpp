// The update-info exchange against the CUPS simulator: request, client authentication,
// trust, time limits, retry rhythm, main/backup sets, file modes and failure causes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sys/stat.h>
#include <vector>

#include <json-c/json.h>

#include "bstn/bridge_bstn_cups.h"
#include "bstn/bridge_bstn_cups_internal.h"
#include "common/bridge_utils.h"
#include "support/test_support.h"

using kes_test::contains;
using kes_test::read_file;
using kes_test::write_file;

namespace {

constexpr int STOP = 4242;   // returned by the recording wait to end the bootstrap loop
constexpr int INVALID = -1;  // a complete answer that is no valid update
std::vector<unsigned> delays;
int record_wait(unsigned seconds) {
    delays.push_back(seconds);
    return delays.size() >= 2 ? STOP : 0;
}

// Plain bitwise CRC-32 (IEEE 802.3), independent of the table-driven one under test.
std::string crc(const std::string &data) {
    uint32_t crc = 0xffffffffu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return std::to_string(~crc);
}
using kes_test::cert;
using kes_test::member;
// One line the simulator printed: a request, a TLS failure or a silent connection.
struct Record {
    bridge_json_ptr line, body;
    std::string get(const char *key) const { return member(line.get(), key); }
    std::string field(const char *key) const { return member(body.get(), key); }
    std::string header(const char *key) const { return member(json_object_object_get(line.get(), "headers"), key); }
};

class CupsExchange : public ::testing::Test {
public:
    void SetUp() override { fresh(); }
    void TearDown() override { fresh(); }
    void fresh() {
        peer.stop();
        tmp = std::make_unique<kes_test::TempDir>();
        delays.clear();
        bridge_bstn_cups_retry_wait = record_wait;
        bridge_bstn_cups_transfer_limits = BRIDGE_BSTN_CUPS_LIMITS;
        kes_test::point_credentials_at(tmp->path());
        kes_test::set_text(bridge_config_get_root()->general.gw_eui, "00-16-c0-01-ff-10-a2-35");
        kes_test::set_text(bridge_config_get_root()->general.package, "1.7.1");
    }
    bridge_cfg_creds &cups() { return bridge_config_get_root()->cups; }
    bridge_cfg_creds &lns() { return bridge_config_get_root()->lns; }
    void start_peer(std::vector<std::string> args) { port = peer.start_sim("cups_peer.py", std::move(args)); }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port); }
    void keypair_set() {
        write_file(cups().trust, cert("ca.pem"));
        write_file(cups().cert, cert("client.pem"));
        write_file(cups().key, cert("client.key"));
    }
    void token_set(bool backup, const std::string &token) {
        const bridge_bstn_cred_files f = bridge_bstn_cups_cred_files(cups(), backup);
        write_file(f.trust, cert("ca.pem"));
        write_file(f.key, token);
    }
    // Runs the bootstrap with the log at DEBUG on standard error (the daemon's -v 3 -d).
    int bootstrap() {
        bridge_log_init(BRIDGE_LOG_DEBUG, true);
        int rc = 0;
        log = kes_test::stderr_of([&] { rc = bridge_bstn_cups_bootstrap(); });
        return rc;
    }
    // What the simulator has printed so far (it prints before answering).
    std::vector<Record> requests() {
        std::vector<Record> out;
        for (std::string line; !(line = peer.read_line(300)).empty();) {
            out.push_back({bridge_json_ptr(json_tokener_parse(line.c_str())), nullptr});
            out.back().body.reset(json_tokener_parse(out.back().get("body").c_str()));
        }
        return out;
    }

    std::unique_ptr<kes_test::TempDir> tmp;
    kes_test::Process peer;
    int port = 0;
    std::string log;
};

// Under umask 0 every written file is private, and longer earlier contents leave no trace.
TEST_F(CupsExchange, KeypairUpdateIsBackedUpAndAppliedPrivatelyWithoutSecretsInTheLog) {
    start_peer({"--require-cert", "--respond",
                R"({"cups_uri": "https://cups.example/next", "lns_uri": "wss://lns.example", "lns_creds":)"
                R"( {"trust": "ca.der", "cert": "client_ec.der", "key": "client_ec.key.der"}})"});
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
    EXPECT_EQ(recs[0].field("cupsCredCrc") + " " + recs[0].field("tcCredCrc"),
              crc(cert("ca.pem") + cert("client.pem") + cert("client.key")) + " " + crc("old lns trust" + old_key));
    EXPECT_TRUE(delays.empty());
    // The CUPS set was backed up before the update was applied.
    EXPECT_EQ(read_file(cups().uri_backup) + read_file(cups().cert_backup) + read_file(cups().key_backup),
              base() + "/cups/main\n  \t\n" + cert("client.pem") + cert("client.key"));
    EXPECT_EQ(read_file(cups().uri) + " " + read_file(lns().uri), "https://cups.example/next wss://lns.example");
    EXPECT_EQ(read_file(lns().trust) + read_file(lns().cert), cert("ca.pem") + cert("client_ec.pem"));
    const std::string key = read_file(lns().key);
    EXPECT_TRUE(key.rfind("-----BEGIN PRIVATE KEY-----\n", 0) == 0 && !contains(key, "#")) << key;
    for (const char *path : {cups().uri, cups().uri_backup, cups().key_backup, lns().uri, lns().trust, lns().key}) {
        struct stat st {};
        EXPECT_TRUE(stat(path, &st) == 0 && (st.st_mode & 07777) == 0600) << path;
    }
    // At DEBUG neither the answer (which holds a key) nor the old token shows.
    EXPECT_FALSE(contains(log, "0x000000: ") || contains(log, "Bearer old")) << log;
}

// Token mode on a gateway without main LNS files; the backup token ends in CR LF, which is cut off.
TEST_F(CupsExchange, BackupSetAnsweredAfterMainRefusedIsAppliedWithoutBackupCopy) {
    start_peer({"--token", "Authorization: Bearer backup", "--respond",
                R"({"cups_creds": {"trust": "ca.der", "token": "Authorization: Bearer fresh"}})"});
    token_set(false, "Authorization: Bearer main");
    token_set(true, "Authorization: Bearer backup\r\n");
    write_file(cups().uri, base() + "/main/x");
    write_file(cups().uri_backup, base() + "/backup/x");
    write_file(lns().uri_backup, "wss://lns.backup");
    ASSERT_EQ(bootstrap(), 0) << log;
    auto recs = requests();
    ASSERT_EQ(recs.size(), 2u);
    // The checksums describe the main set in both requests.
    const std::string main_crc = crc(cert("ca.pem") + "Authorization: Bearer main");
    EXPECT_EQ(recs[0].get("path") + " " + recs[0].get("status") + " " + recs[0].field("cupsCredCrc") + " " +
                  recs[0].field("tcUri") + "|" + recs[0].field("tcCredCrc") + " " + recs[0].get("client_cn"),
              "/main/update-info 401 " + main_crc + " |0 <none>");
    EXPECT_EQ(recs[1].get("path") + " " + recs[1].get("status") + " " + recs[1].field("cupsCredCrc") + " " +
                  recs[1].field("tcUri") + " " + recs[1].header("authorization"),
              "/backup/update-info 200 " + main_crc + " wss://lns.backup Bearer backup");
    EXPECT_TRUE(delays.empty());
    EXPECT_FALSE(contains(log, "Bearer main") || contains(log, "Bearer backup")) << log;
    // Applied to the main files; the backup files, the only set known to work, stay.
    EXPECT_EQ(read_file(cups().key) + "|" + read_file(cups().key_backup) + "|" + read_file(cups().uri_backup),
              "Authorization: Bearer fresh|Authorization: Bearer backup\r\n|" + base() + "/backup/x");
}

// A failed transfer is retried 15 s later, a refused connection 5 s later; failures before
// any transfer end the bootstrap. Each error names its cause (the log texts listed).
TEST_F(CupsExchange, FailuresAreRetriedOrEndTheBootstrapAndNameTheirCause) {
    // Each case starts from the keypair set; `arrange` changes it.
    const auto limits = [](long connect_ms, long slow_s, size_t max_body) {
        return [=] { bridge_bstn_cups_transfer_limits = {connect_ms, slow_s, max_body}; };
    };
    const auto uri = [this](std::string text) {   // a text ending in ':' gets the simulator's port
        return [=, this] { write_file(cups().uri, text + (text.back() == ':' ? std::to_string(port) : "")); };
    };
    const auto tokens = [this] {
        unlink(cups().cert);
        token_set(false, "Authorization: Bearer main");
        token_set(true, "Authorization: Bearer backup");
        write_file(cups().uri_backup, base() + "/");
    };
    const auto keypair = [] {};
    const std::string big = R"({"blob": ")" + std::string(200, 'a') + R"(")";   // 114 bytes
    const struct {
        const char *fault;
        std::vector<std::string> peer;   // the simulator's answers before "no update", or its certificate
        std::function<void()> arrange;
        int rc;                          // 0: "no update" taken after the delays; STOP: every attempt failed
        std::vector<unsigned> delays;
        size_t lines;                    // printed by the simulator: requests, TLS failures, silent connections
        std::vector<std::string> log;
    } cases[] = {
        {"status 500 taken", {"500"}, keypair, 0, {15}, 2, {"CUPS response code: 500"}},
        {"silent server holds the bridge", {"silent"}, limits(1500, 60, 1000), 0, {15}, 2, {"[0x1c]", "1500 ms"}},
        {"trickling server holds the bridge", {"trickle"}, limits(30000, 2, 1000), 0, {15}, 2, {"1 byte/s for 2 s"}},
        {"oversized answer taken", {big + "}"}, limits(30000, 60, 64), 0, {15}, 2, {"64 bytes"}},
        {"oversized answer of no announced length taken", {big + R"(, "unannounced": true})"}, limits(30000, 60, 64),
         0, {15}, 2, {"64 bytes"}},
        {"CA outside cups.trust trusted", {"other_server"}, keypair, STOP, {15, 15}, 2,
         {"[0x3c]", "(main set)", "certificate"}},
        {"both sets refused taken as final", {"401", "401"}, tokens, 0, {15}, 3, {"CUPS response code: 401"}},
        {"refused connection retried late", {}, uri("https://127.0.0.1:1/"), STOP, {5, 5}, 0,
         {"[0x7]", "update-info (main set)"}},
        {"no credential files", {}, [this] { unlink(cups().key); }, -ENOENT, {}, 0,
         {"cups_key from main set: No such file"}},
        {"http:// CUPS URI contacted", {}, uri("http://127.0.0.1:"), -EPROTONOSUPPORT, {}, 0,
         {"\"http\"", "cups_uri"}},
        {"LNS URI unreadable", {}, [this] { mkdir(lns().uri, 0700); }, -EISDIR, {}, 0,
         {"Is a directory", "lns_uri (main set)"}},
        {"update applied although its backup failed", {R"({"lns_uri": "wss://applied"})"},
         [this] { kes_test::set_text(cups().uri_backup, tmp->file("no/dir")); },
         -ENOENT, {}, 1, {"no/dir"}},
        {"backup set missing after a 401", {"401"}, keypair, -ENOENT, {}, 1, {"cups_key_backup from backup set"}},
        {"answer that is no update applied or retried", {R"({"hex": "ff41424300000000000000000000"})"}, keypair, INVALID, {},
         1, {"section surpasses a packet boundary"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        fresh();
        std::vector<std::string> args;
        for (const std::string &spec : c.peer)
            args.insert(args.end(), {spec == "other_server" ? "--server" : "--respond", spec});
        args.insert(args.end(), {"--respond", "empty"});
        start_peer(args);
        keypair_set();
        write_file(cups().uri, base());
        c.arrange();
        EXPECT_EQ(bootstrap(), c.rc) << log;
        EXPECT_EQ(delays, c.delays);
        for (const std::string &text : c.log) EXPECT_TRUE(contains(log, text)) << text << "\n" << log;
        const auto recs = requests();
        EXPECT_EQ(recs.size(), c.lines);
        for (const Record &r : recs) EXPECT_TRUE(r.get("path") == "/update-info" || r.get("path") == "<none>");
        EXPECT_FALSE(contains(read_file(lns().uri), "applied"));
        // Only a complete answer to the main set leads to a backup copy.
        EXPECT_EQ(kes_test::file_exists(cups().uri_backup) && read_file(cups().uri_backup) == base(),
                  c.rc == 0 || c.rc == INVALID);
    }
}

} // namespace
