// Processing of the binary CUPS update: section walk, credentials walk, DER
// lengths and the PEM files written from DER certificates and keys.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "bstn/bridge_bstn_cups_internal.h"
#include "common/bridge_bstn_config.h"
#include "common/bridge_utils.h"
#include "support/test_support.h"

using kes_test::file_exists;
using kes_test::read_file;
using kes_test::write_file;
using bytes = std::vector<uint8_t>;

namespace {

bytes operator+(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
bytes of(const std::string &s) { return bytes(s.begin(), s.end()); }
bytes zeros(size_t n) { return bytes(n, 0); }
bytes le(size_t v, size_t width) {
    bytes out;
    for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return out;
}
bytes section(const bytes &content, size_t width) { return le(content.size(), width) + content; }
bytes update(const bytes &cups_uri, const bytes &lns_uri, const bytes &cups_creds, const bytes &lns_creds,
             const bytes &sig = {}, const bytes &blob = {}) {
    return section(cups_uri, 1) + section(lns_uri, 1) + section(cups_creds, 2) + section(lns_creds, 2) +
           section(sig, 4) + section(blob, 4);
}

// DER and PEM forms of real certificates and keys, made once per run.
class CupsResponse : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certs = new kes_test::TempDir();
        ASSERT_TRUE(kes_test::make_certs(certs->path()));
    }
    static void TearDownTestSuite() {
        delete certs;
        certs = nullptr;
    }
    static bytes der(const std::string &name) { return of(read_file(certs->file(name))); }
    static std::string pem(const std::string &name) { return read_file(certs->file(name)); }

    void SetUp() override { fresh(); }
    void TearDown() override { bridge_bstn_cups_ctx_reset(&ctx); }
    void fresh() {
        bridge_log_init(BRIDGE_LOG_TRACE, true);
        tmp = std::make_unique<kes_test::TempDir>();
        kes_test::point_credentials_at(tmp->path());
    }
    bridge_cfg_creds &cups() { return bridge_config_get_root()->cups; }
    bridge_cfg_creds &lns() { return bridge_config_get_root()->lns; }

    void set_body(const bytes &body) {
        bridge_bstn_cups_ctx_reset(&ctx);
        if (body.empty()) return;
        ctx.resp_data.reset(static_cast<uint8_t *>(malloc(body.size())));
        memcpy(ctx.resp_data.get(), body.data(), body.size());
        ctx.resp_len = static_cast<uint32_t>(body.size());
    }
    // Runs `fn` with the log captured; returns the log.
    template <typename Fn>
    std::string logged(Fn fn) {
        kes_test::StderrCapture cap;
        fn();
        return cap.stop();
    }

    static kes_test::TempDir *certs;
    std::unique_ptr<kes_test::TempDir> tmp;
    bridge_bstn_cups_ctx ctx{};
};
kes_test::TempDir *CupsResponse::certs = nullptr;

bool contains(const std::string &log, const std::string &text) { return log.find(text) != std::string::npos; }

// ---- section walk ---------------------------------------------------------------

TEST_F(CupsResponse, SectionWalkFailuresAndEmptyUpdates) {
    struct Case {
        const char *name;
        bytes body;
        int rc;
        const char *message;
    };
    const Case cases[] = {
        {"no body", {}, -1, "response is too small for processing"},
        {"13 bytes", zeros(13), -1, "response is too small for processing"},
        {"14 zero bytes", zeros(14), 0, nullptr},
        {"trailing bytes are ignored", zeros(14) + of("junk"), 0, nullptr},
        {"signature and blob skipped", update({}, {}, {}, {}, zeros(300), of("blob data")), 0, nullptr},
        {"signature length cut off", section(of("abcde"), 1) + zeros(1 + 2 + 2 + 3), -1,
         "not enough bytes in a packet to decode section length at offset 11"},
        {"LNS credentials past the end", section(of("abcde"), 1) + zeros(1 + 2) + le(9, 2) + zeros(8), -1,
         "section surpasses a packet boundary. Initial offset: 11, next section size: 9, packet size: 19"},
        {"blob past the end", zeros(10) + le(1, 4), -1,
         "section surpasses a packet boundary. Initial offset: 14, next section size: 1, packet size: 14"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        set_body(c.body);
        int rc = 0;
        std::string log = logged([&] { rc = bridge_bstn_cups_process_response(&ctx); });
        EXPECT_EQ(rc, c.rc);
        if (c.message) {
            EXPECT_TRUE(contains(log, c.message)) << log;
        }
        // Nothing of these bodies is written, except the CUPS URI of the
        // boundary case, which comes before the failing section.
        EXPECT_EQ(file_exists(cups().uri), !c.body.empty() && c.body[0] == 5);
        EXPECT_FALSE(file_exists(lns().uri));
        EXPECT_FALSE(file_exists(cups().trust));
        EXPECT_FALSE(file_exists(lns().trust));
    }
}

TEST_F(CupsResponse, UriSectionsAreWrittenByteForByte) {
    const std::string cups_uri = "https://cups:443/abc";   // 20 bytes
    ASSERT_EQ(cups_uri.size(), 20u);
    write_file(cups().uri, "https://a.much.longer.old.uri.example.com:8443/\n");
    set_body(section(of(cups_uri), 1) + zeros(13));
    ASSERT_EQ(bridge_bstn_cups_process_response(&ctx), 0);
    EXPECT_EQ(read_file(cups().uri), cups_uri);
    EXPECT_FALSE(file_exists(lns().uri));

    set_body(update({}, of("wss://lns:8887"), {}, {}));
    ASSERT_EQ(bridge_bstn_cups_process_response(&ctx), 0);
    EXPECT_EQ(read_file(lns().uri), "wss://lns:8887");
    EXPECT_EQ(read_file(cups().uri), cups_uri);
}

TEST_F(CupsResponse, BoundaryFailureKeepsEarlierSections) {
    const bytes body = section(of("https://new"), 1) + section(of("wss://new"), 1) + zeros(2) + le(4000, 2) +
                       der("ca.der");
    set_body(body);
    std::string log = logged([&] { EXPECT_EQ(bridge_bstn_cups_process_response(&ctx), -1); });
    EXPECT_EQ(read_file(cups().uri), "https://new");
    EXPECT_EQ(read_file(lns().uri), "wss://new");
    EXPECT_FALSE(file_exists(lns().trust));
    char expected[200];
    snprintf(expected, sizeof expected, "Initial offset: %zu, next section size: 4000, packet size: %zu",
             size_t{12 + 10 + 2 + 2}, body.size());
    EXPECT_TRUE(contains(log, expected)) << log;
}

TEST_F(CupsResponse, FullUpdateWritesBothSets) {
    const bytes cups_creds = der("ca.der") + der("client.der") + der("client.key.der");
    const bytes lns_creds = der("ca.der") + der("client_ec.der") + der("client_ec.key.der");
    set_body(update(of("https://cups2"), of("wss://lns2"), cups_creds, lns_creds, of("sig"), of("blob")));
    ASSERT_EQ(bridge_bstn_cups_process_response(&ctx), 0);
    EXPECT_EQ(read_file(cups().uri), "https://cups2");
    EXPECT_EQ(read_file(lns().uri), "wss://lns2");
    EXPECT_EQ(read_file(cups().trust), pem("ca.pem"));
    EXPECT_EQ(read_file(cups().cert), pem("client.pem"));
    EXPECT_EQ(read_file(lns().trust), pem("ca.pem"));
    EXPECT_EQ(read_file(lns().cert), pem("client_ec.pem"));
    EXPECT_TRUE(file_exists(cups().key));
    EXPECT_TRUE(file_exists(lns().key));
    // The backup files are never written by the walk.
    EXPECT_FALSE(file_exists(cups().trust_backup));
    EXPECT_FALSE(file_exists(cups().key_backup));
}

// ---- DER lengths --------------------------------------------------------------------

TEST(CupsDerSeqLen, Table) {
    struct Case {
        bytes in;
        int32_t len;
    };
    const Case cases[] = {
        {{0x30, 0x05}, 7},
        {{0x30, 0x7f}, 0x7f + 2},
        {{0x30, 0x81, 0x80}, 0x80 + 3},
        {{0x30, 0x82, 0x01, 0x00}, 260},
        {{0x30, 0x83, 0x01, 0x00, 0x00}, 0x10000 + 5},
        {{0x30, 0x85, 0x01, 0x00, 0x00, 0x00, 0x10}, 0x10 + 7},   // the leading length byte shifts out
        {{0x30, 0x84, 0x7f, 0xff, 0xff, 0xfa}, -1},               // total 0x80000000 is negative
        {{0x30, 0x84, 0x80, 0x00, 0x00, 0x00}, -1},
        {{0x30, 0x84, 0xff, 0xff, 0xff, 0xfa}, -1},               // wraps to 0: an empty item
        {{0x30, 0x84, 0xff, 0xff, 0xff, 0xff}, -1},               // wraps below its own header
        {{0x30, 0x82, 0x01}, -1},                                 // length bytes run past the end
        {{0x30, 0x81}, -1},
        {{0x30}, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(bridge_bstn_cups_der_seq_len(c.in.data(), c.in.size()), c.len)
            << "input of " << c.in.size() << " bytes, second " << (c.in.size() > 1 ? int{c.in[1]} : -1);
    }
}

// ---- credentials walk ---------------------------------------------------------------

TEST_F(CupsResponse, TrustAndTokenWithoutCertificate) {
    const std::string token = "Authorization: Bearer 0123456789abcdef\r\n";
    write_file(cups().cert, "earlier certificate");
    const bytes blob = der("ca.der") + zeros(4) + of(token);
    std::string log = logged([&] { EXPECT_EQ(bridge_bstn_cups_store_credentials(blob.data(), blob.size(), true), 0); });
    EXPECT_TRUE(contains(log, "certificate section is not present in the response")) << log;
    EXPECT_EQ(read_file(cups().trust), pem("ca.pem"));
    EXPECT_EQ(read_file(cups().cert), "earlier certificate");
    EXPECT_EQ(read_file(cups().key), token);
}

TEST_F(CupsResponse, CredentialsWalkFailures) {
    struct Case {
        const char *name;
        bytes blob;
        std::string message;
    };
    const Case cases[] = {
        {"trust is a SET", bytes{0x31, 0x03, 0x02, 0x01, 0x00},
         "failed to parse credential file trust: ASN.1 SEQ expected at offset [0]; found: [0x31]"},
        {"certificate is not a SEQUENCE", zeros(4) + bytes{0x02, 0x01, 0x05},
         "failed to parse credential file certificate: ASN.1 SEQ expected at offset [4]; found: [0x2]"},
        {"absence marker cut off", zeros(4) + zeros(2), "not enough bytes to proceed with next credentials section"},
        {"long form past the end", bytes{0x30, 0x82, 0x01}, "can't decode sequence length at offset [0]"},
        {"item longer than the blob", bytes{0x30, 0x10, 1, 2, 3, 4, 5},
         "not enough bytes to extract the credentials section. length: [18], left: [7]"},
        {"undecodable certificate", bytes{0x30, 0x03, 0x02, 0x01, 0x05}, "can't parse X509/DER"},
        {"undecodable key", zeros(8) + bytes{0x30, 0x03, 0x02, 0x01, 0x05}, "failed to decode key"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        write_file(cups().trust, "old trust");
        write_file(cups().cert, "old cert");
        write_file(cups().key, "old key");
        int rc = 0;
        std::string log = logged([&] { rc = bridge_bstn_cups_store_credentials(c.blob.data(), c.blob.size(), true); });
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(contains(log, c.message)) << log;
        EXPECT_EQ(read_file(cups().trust), "old trust");
        EXPECT_EQ(read_file(cups().cert), "old cert");
        EXPECT_EQ(read_file(cups().key), "old key");
    }
}

TEST_F(CupsResponse, UndecodableKeyLeavesNewFileEmpty) {
    const bytes blob = zeros(8) + bytes{0x30, 0x03, 0x02, 0x01, 0x05};
    EXPECT_EQ(bridge_bstn_cups_store_credentials(blob.data(), blob.size(), false), -1);
    EXPECT_TRUE(file_exists(lns().key));
    EXPECT_EQ(read_file(lns().key), "");
}

TEST_F(CupsResponse, BlobMayStopAfterAnyItem) {
    const bytes trust_only = der("ca.der");
    ASSERT_EQ(bridge_bstn_cups_store_credentials(trust_only.data(), trust_only.size(), false), 0);
    EXPECT_EQ(read_file(lns().trust), pem("ca.pem"));
    EXPECT_FALSE(file_exists(lns().cert));
    EXPECT_FALSE(file_exists(lns().key));

    const bytes markers_only = zeros(12) + of("ignored after the key item");
    write_file(lns().key, "old key");
    ASSERT_EQ(bridge_bstn_cups_store_credentials(markers_only.data(), markers_only.size(), false), 0);
    EXPECT_EQ(read_file(lns().trust), pem("ca.pem"));
    EXPECT_EQ(read_file(lns().key), "old key");
    EXPECT_FALSE(file_exists(cups().trust));
}

TEST_F(CupsResponse, ShorterNewCertificateLeavesNoTrace) {
    write_file(cups().cert, std::string(5000, 'x'));
    write_file(cups().key, std::string(9000, '#'));
    ASSERT_EQ(chmod(cups().cert, 0644), 0);
    const bytes blob = zeros(4) + der("client.der") + der("client_ec.key.der");
    ASSERT_EQ(bridge_bstn_cups_store_credentials(blob.data(), blob.size(), true), 0);
    EXPECT_EQ(read_file(cups().cert), pem("client.pem"));
    EXPECT_EQ(read_file(cups().key).find('#'), std::string::npos);
    // An existing certificate file keeps its mode.
    struct stat st {};
    ASSERT_EQ(stat(cups().cert, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// ---- PEM keys -------------------------------------------------------------------------

struct pkey_free {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;

TEST_F(CupsResponse, RsaAndEcKeysBecomeUnencryptedPemWithMode0600) {
    for (const char *name : {"client.key.der", "client_ec.key.der"}) {
        SCOPED_TRACE(name);
        fresh();
        write_file(cups().key, std::string(9000, '#'));
        ASSERT_EQ(chmod(cups().key, 0666), 0);
        const bytes key = der(name);
        ASSERT_EQ(bridge_bstn_cups_write_pkey_pem(key.data(), key.size(), cups().key), 0);

        struct stat st {};
        ASSERT_EQ(stat(cups().key, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        const std::string text = read_file(cups().key);
        EXPECT_EQ(text.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << text;
        EXPECT_EQ(text.find("ENCRYPTED"), std::string::npos);
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(text.find('#'), std::string::npos);

        // The file holds the same key as the DER it came from.
        bridge_unique_file f(fopen(cups().key, "r"));
        pkey_ptr written(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
        const unsigned char *p = key.data();
        pkey_ptr original(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key.size())));
        ASSERT_TRUE(written && original);
        EXPECT_EQ(EVP_PKEY_eq(written.get(), original.get()), 1);
    }
}

TEST_F(CupsResponse, NewKeyFileIsCreatedWithMode0600) {
    const bytes key = der("client_ec.key.der");
    const bytes blob = zeros(8) + key;
    ASSERT_EQ(bridge_bstn_cups_store_credentials(blob.data(), blob.size(), false), 0);
    struct stat st {};
    ASSERT_EQ(stat(lns().key, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Root may change the mode of any file, so the refusal is provoked in a child
// that runs as nobody on a root-owned, world-writable key file: it can write the
// file but not chmod it. The key is then removed if the folder lets it.
TEST_F(CupsResponse, KeyWhoseModeCannotBeSetIsRemoved) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the writer as another user";
    struct Case {
        mode_t dir_mode;
        bool removed;
    };
    for (const Case c : {Case{0777, true}, Case{0755, false}}) {
        SCOPED_TRACE(c.dir_mode);
        fresh();
        const std::string dir = tmp->file("keys");
        const std::string path = dir + "/key.pem";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        write_file(path, "old");
        ASSERT_EQ(chmod(path.c_str(), 0666), 0);
        ASSERT_EQ(chmod(tmp->path().c_str(), 0755), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.dir_mode), 0);
        const bytes key = der("client_ec.key.der");

        kes_test::StderrCapture cap;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
            int rc = bridge_bstn_cups_write_pkey_pem(key.data(), key.size(), path.c_str());
            _exit(rc == -EPERM ? 0 : 101);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        std::string log = cap.stop();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << log;
        EXPECT_TRUE(contains(log, "failed to change permissions on a private key " + path + ": Operation not permitted"))
            << log;
        EXPECT_EQ(file_exists(path), !c.removed);
        EXPECT_EQ(contains(log, "failed to delete a private key " + path + ": Permission denied"), !c.removed) << log;
    }
}

} // namespace
