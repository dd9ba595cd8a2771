// The binary CUPS update: section walk, DER lengths, credentials walk and the
// PEM files written from DER certificates and keys.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "bstn/bridge_bstn_cups_internal.h"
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

class CupsResponse : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certs = new kes_test::TempDir();
        ASSERT_TRUE(kes_test::make_certs(certs->path()));
    }
    static void TearDownTestSuite() { delete certs; }
    static bytes der(const std::string &name) { return of(read_file(certs->file(name))); }
    static std::string pem(const std::string &name) { return read_file(certs->file(name)); }

    void SetUp() override { fresh(); }
    void fresh() {
        bridge_log_init(BRIDGE_LOG_ERROR, true);
        tmp = std::make_unique<kes_test::TempDir>();
        kes_test::point_credentials_at(tmp->path());
    }
    int process(const bytes &body) {
        bridge_bstn_cups_ctx ctx{};
        if (!body.empty()) {
            ctx.resp_data.reset(static_cast<uint8_t *>(malloc(body.size())));
            memcpy(ctx.resp_data.get(), body.data(), body.size());
        }
        ctx.resp_len = static_cast<uint32_t>(body.size());
        return bridge_bstn_cups_process_response(&ctx);
    }
    bridge_cfg_creds &cups() { return bridge_config_get_root()->cups; }
    bridge_cfg_creds &lns() { return bridge_config_get_root()->lns; }

    static kes_test::TempDir *certs;
    std::unique_ptr<kes_test::TempDir> tmp;
};
kes_test::TempDir *CupsResponse::certs = nullptr;

TEST_F(CupsResponse, SectionWalk) {
    struct Case {
        const char *fault;   // what a wrong walk would get wrong
        bytes body;
        int rc;
        const char *cups_uri;   // the CUPS URI file afterwards (nullptr: not written)
    };
    const Case cases[] = {
        {"empty body taken as no update", {}, -1, nullptr},
        {"13 bytes taken as no update", zeros(13), -1, nullptr},
        {"no update writes files", zeros(14), 0, nullptr},
        {"trailing bytes refused", zeros(14) + of("junk"), 0, nullptr},
        {"signature or blob applied", update({}, {}, {}, {}, zeros(300), of("blob data")), 0, nullptr},
        {"URI length misread", section(of("https://cups:443/abc"), 1) + zeros(13), 0, "https://cups:443/abc"},
        {"cut length prefix read past the end", section(of("https://x"), 1) + zeros(1 + 2 + 2 + 3), -1, "https://x"},
        {"section past the end accepted", section(of("https://x"), 1) + zeros(3) + le(9, 2) + zeros(8), -1,
         "https://x"},
        {"blob past the end accepted", zeros(10) + le(1, 4), -1, nullptr},
        {"clear-text CUPS URI stored", section(of("http://cups:80"), 1) + zeros(13), -EPROTONOSUPPORT, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        fresh();
        EXPECT_EQ(process(c.body), c.rc);
        EXPECT_EQ(file_exists(cups().uri), c.cups_uri != nullptr);
        if (c.cups_uri) {
            EXPECT_EQ(read_file(cups().uri), c.cups_uri);
        }
        EXPECT_FALSE(file_exists(lns().uri));
    }
}

TEST(CupsDerSeqLen, Table) {
    const std::pair<bytes, int32_t> cases[] = {
        {{0x30, 0x05}, 7},
        {{0x30, 0x7f}, 0x7f + 2},
        {{0x30, 0x81, 0x80}, 0x80 + 3},
        {{0x30, 0x82, 0x01, 0x00}, 260},
        {{0x30, 0x83, 0x01, 0x00, 0x00}, 0x10000 + 5},
        {{0x30, 0x85, 0x01, 0x00, 0x00, 0x00, 0x10}, 0x10 + 7},   // the leading length byte shifts out
        {{0x30, 0x84, 0x7f, 0xff, 0xff, 0xf0}, 0x7ffffff6},       // largest positive total
        {{0x30, 0x84, 0x7f, 0xff, 0xff, 0xfa}, -1},               // total 0x80000000 is negative
        {{0x30, 0x84, 0xff, 0xff, 0xff, 0xfa}, -1},               // wraps to 0: an empty item
        {{0x30, 0x88, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xf8}, -1},   // wraps to 2 (found by the fuzzer)
        {{0x30, 0x84, 0xff, 0xff, 0xff, 0xff}, -1},               // wraps below its own header
        {{0x30, 0x82, 0x01}, -1},                                 // length bytes run past the end
        {{0x30}, -1},
    };
    for (const auto &[in, len] : cases)
        EXPECT_EQ(bridge_bstn_cups_der_seq_len(in.data(), in.size()), len) << in.size() << " bytes, " << int{in.back()};
}

TEST_F(CupsResponse, BrokenCredentialsBlobsLeaveTheFilesAsTheyWere) {
    const std::string fuzz_blob = read_file(kes_test::source_dir() + "/fuzz/regressions/cups_response/der_len_wraps_to_zero_key");
    const std::pair<const char *, bytes> cases[] = {
        {"trust that is a SET", bytes{0x31, 0x03, 0x02, 0x01, 0x00}},
        {"certificate that is no SEQUENCE", zeros(4) + bytes{0x02, 0x01, 0x05}},
        {"absence marker cut off", zeros(4) + zeros(2)},
        {"long-form length past the end", bytes{0x30, 0x82, 0x01}},
        {"item longer than the blob", bytes{0x30, 0x10, 1, 2, 3, 4, 5}},
        {"undecodable certificate", bytes{0x30, 0x03, 0x02, 0x01, 0x05}},
        {"undecodable key", zeros(8) + bytes{0x30, 0x03, 0x02, 0x01, 0x05}},
        {"key length wrapping to zero (fuzzer)", of(fuzz_blob)},
    };
    for (const auto &[fault, blob] : cases) {
        SCOPED_TRACE(fault);
        fresh();
        write_file(cups().trust, "old trust");
        write_file(cups().cert, "old cert");
        write_file(cups().key, "old key");
        EXPECT_EQ(bridge_bstn_cups_store_credentials(blob.data(), blob.size(), true), -1);
        EXPECT_EQ(read_file(cups().trust) + read_file(cups().cert) + read_file(cups().key), "old trustold certold key");
    }
}

TEST_F(CupsResponse, CredentialsBlobs) {
    const std::string token = "Authorization: Bearer 0123456789abcdef\r\n";
    struct Case {
        const char *fault;
        bytes blob;
        std::string trust, cert, key;   // file contents afterwards; "old" when untouched
    };
    const Case cases[] = {
        {"token not stored byte for byte", der("ca.der") + zeros(4) + of(token), pem("ca.pem"), "old", token},
        {"blob ending after the trust misread", der("ca.der"), pem("ca.pem"), "old", "old"},
        {"absence markers overwrite", zeros(12) + of("ignored after the key item"), "old", "old", "old"},
        {"certificate not converted to PEM", zeros(4) + der("client.der"), "old", pem("client.pem"), "old"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        fresh();
        for (const char *path : {lns().trust, lns().cert, lns().key}) write_file(path, "old");
        EXPECT_EQ(bridge_bstn_cups_store_credentials(c.blob.data(), c.blob.size(), false), 0);
        EXPECT_EQ(read_file(lns().trust), c.trust);
        EXPECT_EQ(read_file(lns().cert), c.cert);
        EXPECT_EQ(read_file(lns().key), c.key);
        EXPECT_FALSE(file_exists(cups().trust));
    }
}

struct pkey_free {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};

TEST_F(CupsResponse, FullUpdateWritesBothSetsAsUnencryptedPem) {
    // Longer earlier contents must leave no trace.
    for (const char *path : {cups().cert, cups().key, lns().key}) write_file(path, std::string(9000, '#'));
    const bytes cups_creds = der("ca.der") + der("client.der") + der("client.key.der");
    const bytes lns_creds = der("ca.der") + der("client_ec.der") + der("client_ec.key.der");
    ASSERT_EQ(process(update(of("https://cups2"), of("wss://lns2"), cups_creds, lns_creds, of("sig"), of("blob"))), 0);
    EXPECT_EQ(read_file(cups().uri), "https://cups2");
    EXPECT_EQ(read_file(lns().uri), "wss://lns2");
    EXPECT_EQ(read_file(cups().trust), pem("ca.pem"));
    EXPECT_EQ(read_file(cups().cert), pem("client.pem"));
    EXPECT_EQ(read_file(lns().cert), pem("client_ec.pem"));
    EXPECT_FALSE(file_exists(cups().key_backup));
    // RSA and EC keys: the file holds the key that came as DER, not encrypted.
    for (const auto &[path, name] : {std::pair{cups().key, "client.key.der"}, std::pair{lns().key, "client_ec.key.der"}}) {
        SCOPED_TRACE(name);
        const std::string text = read_file(path);
        EXPECT_EQ(text.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << text;
        EXPECT_EQ(text.find('#'), std::string::npos);
        bridge_unique_file f(fopen(path, "r"));
        std::unique_ptr<EVP_PKEY, pkey_free> written(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
        const bytes key = der(name);
        const unsigned char *p = key.data();
        std::unique_ptr<EVP_PKEY, pkey_free> original(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key.size())));
        ASSERT_TRUE(written && original);
        EXPECT_EQ(EVP_PKEY_eq(written.get(), original.get()), 1);
    }
}

} // namespace
