// The CUPS client's files: the binary update's section and credentials walks,
// DER lengths, PEM files, the set CRC, the backup of the CUPS set and the
// atomic replacement every written file goes through.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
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
bytes update(const bytes &cups_uri, const bytes &lns_uri, const bytes &cups_creds, const bytes &lns_creds) {
    return section(cups_uri, 1) + section(lns_uri, 1) + section(cups_creds, 2) + section(lns_creds, 2) +
           section(of("sig"), 4) + section(of("blob"), 4);
}

class CupsFiles : public ::testing::Test {
public:
    void SetUp() override { fresh(); }
    void TearDown() override { bridge_bstn_cups_file_sys = saved_sys; }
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
    int store(const bytes &blob, bool cups_set) {
        return bridge_bstn_cups_store_credentials(blob.data(), blob.size(), cups_set);
    }
    bridge_cfg_creds &cups() { return bridge_config_get_root()->cups; }
    bridge_cfg_creds &lns() { return bridge_config_get_root()->lns; }

    const bridge_bstn_cups_file_syscalls saved_sys = bridge_bstn_cups_file_sys;
    std::unique_ptr<kes_test::TempDir> tmp;
    bridge_bstn_cups_ctx ctx{};
};

// The same with DER and PEM forms of real certificates and keys (made once per suite).
class CupsPem : public CupsFiles {
public:
    static void SetUpTestSuite() {
        certs = new kes_test::TempDir();
        ASSERT_TRUE(kes_test::make_certs(certs->path()));
    }
    static void TearDownTestSuite() { delete certs; }
    static bytes der(const std::string &name) { return of(read_file(certs->file(name))); }
    static std::string pem(const std::string &name) { return read_file(certs->file(name)); }
    static kes_test::TempDir *certs;
};
kes_test::TempDir *CupsPem::certs = nullptr;

TEST_F(CupsFiles, SectionWalk) {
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
        EXPECT_EQ(file_exists(cups().uri) ? read_file(cups().uri) : "<none>", c.cups_uri ? c.cups_uri : "<none>");
        EXPECT_FALSE(file_exists(lns().uri));
    }
}

TEST(CupsDerSeqLen, Table) {
    const std::pair<bytes, int32_t> cases[] = {
        {{0x30, 0x05}, 7},
        {{0x30, 0x81, 0x80}, 0x80 + 3},
        {{0x30, 0x82, 0x01, 0x00}, 260},
        {{0x30, 0x83, 0x01, 0x00, 0x00}, 0x10000 + 5},
        {{0x30, 0x85, 0x01, 0x00, 0x00, 0x00, 0x10}, 0x10 + 7},   // the leading length byte shifts out
        {{0x30, 0x84, 0x7f, 0xff, 0xff, 0xf0}, 0x7ffffff6},       // largest positive total
        {{0x30, 0x84, 0x7f, 0xff, 0xff, 0xfa}, -1},               // total 0x80000000 is negative
        {{0x30, 0x84, 0xff, 0xff, 0xff, 0xfa}, -1},               // wraps to 0: an empty item
        {{0x30, 0x88, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xf8}, -1},   // wraps to 2 (found by the fuzzer)
        {{0x30, 0x82, 0x01}, -1},                                 // length bytes run past the end
        {{0x30}, -1},
    };
    for (const auto &[in, len] : cases)
        EXPECT_EQ(bridge_bstn_cups_der_seq_len(in.data(), in.size()), len) << in.size() << " bytes, " << int{in.back()};
}

TEST_F(CupsPem, CredentialsBlobs) {
    const std::string token = "Authorization: Bearer 0123456789abcdef\r\n";
    const std::string fuzz_blob =
        read_file(kes_test::source_dir() + "/fuzz/regressions/cups_response/der_len_wraps_to_zero_key");
    struct Case {
        const char *fault;
        bytes blob;
        int rc;
        std::string files;   // trust|cert|key afterwards; "old" when untouched
    };
    const Case cases[] = {
        {"token not stored byte for byte", der("ca.der") + zeros(4) + of(token), 0, pem("ca.pem") + "|old|" + token},
        {"blob ending after the trust misread", der("ca.der"), 0, pem("ca.pem") + "|old|old"},
        {"absence markers overwrite", zeros(12) + of("ignored after the key item"), 0, "old|old|old"},
        {"certificate not converted to PEM", zeros(4) + der("client.der"), 0, "old|" + pem("client.pem") + "|old"},
        {"trust that is a SET accepted", bytes{0x31, 0x03, 0x02, 0x01, 0x00}, -1, "old|old|old"},
        {"certificate that is no SEQUENCE accepted", zeros(4) + bytes{0x02, 0x01, 0x05}, -1, "old|old|old"},
        {"cut absence marker accepted", zeros(4) + zeros(2), -1, "old|old|old"},
        {"long-form length past the end accepted", bytes{0x30, 0x82, 0x01}, -1, "old|old|old"},
        {"item longer than the blob accepted", bytes{0x30, 0x10, 1, 2, 3, 4, 5}, -1, "old|old|old"},
        {"undecodable certificate written", bytes{0x30, 0x03, 0x02, 0x01, 0x05}, -1, "old|old|old"},
        {"undecodable key written", zeros(8) + bytes{0x30, 0x03, 0x02, 0x01, 0x05}, -1, "old|old|old"},
        {"key length wrapping to zero (fuzzer)", of(fuzz_blob), -1, "old|old|old"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        fresh();
        for (const char *path : {lns().trust, lns().cert, lns().key}) write_file(path, "old");
        EXPECT_EQ(store(c.blob, false), c.rc);
        EXPECT_EQ(read_file(lns().trust) + "|" + read_file(lns().cert) + "|" + read_file(lns().key), c.files);
        EXPECT_FALSE(file_exists(cups().trust));
    }
}

struct pkey_free {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};

// Backup, then a full update, under umask 0: every file is private, the keys
// are the ones that came as DER, and longer earlier contents leave no trace.
TEST_F(CupsPem, BackupAndFullUpdateWriteExactPrivateFiles) {
    write_file(cups().uri, "https://cups1");
    write_file(cups().trust, "trust");
    for (const char *path : {cups().cert, cups().key, lns().key}) write_file(path, std::string(9000, '#'));
    ASSERT_EQ(chmod(cups().key, 0644), 0);
    const mode_t saved = umask(0);
    ASSERT_EQ(bridge_bstn_cups_backup_cups_set(&ctx), 0);
    const bytes cups_creds = der("ca.der") + der("client.der") + der("client.key.der");
    const bytes lns_creds = der("ca.der") + der("client_ec.der") + der("client_ec.key.der");
    const int rc = process(update(of("https://cups2"), of("wss://lns2"), cups_creds, lns_creds));
    umask(saved);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(read_file(cups().uri_backup) + read_file(cups().trust_backup), "https://cups1trust");
    EXPECT_EQ(read_file(cups().uri) + read_file(lns().uri), "https://cups2wss://lns2");
    EXPECT_EQ(read_file(cups().trust), pem("ca.pem"));
    EXPECT_EQ(read_file(cups().cert), pem("client.pem"));
    EXPECT_EQ(read_file(lns().cert), pem("client_ec.pem"));
    for (const char *path : {cups().uri, cups().uri_backup, cups().trust_backup, cups().key_backup, cups().key,
                             lns().uri, lns().trust, lns().key}) {
        struct stat st {};
        ASSERT_EQ(stat(path, &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    }
    for (const auto &[path, name] : {std::pair{cups().key, "client.key.der"}, std::pair{lns().key, "client_ec.key.der"}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_file(path).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << read_file(path);
        EXPECT_EQ(read_file(path).find('#'), std::string::npos);
        bridge_unique_file f(fopen(path, "r"));
        std::unique_ptr<EVP_PKEY, pkey_free> written(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
        const bytes key = der(name);
        const unsigned char *p = key.data();
        std::unique_ptr<EVP_PKEY, pkey_free> original(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key.size())));
        ASSERT_TRUE(written && original);
        EXPECT_EQ(EVP_PKEY_eq(written.get(), original.get()), 1);
    }
}

TEST_F(CupsFiles, BackupOfTheCupsSet) {
    struct Case {
        const char *fault;
        bool cert;
        bool trust_dest_missing;   // the trust backup cannot be created
        int rc;
        std::string backups;   // uri|cert|key backups afterwards
    };
    const Case cases[] = {
        {"old cert backup dropped in token mode", false, false, 0, "uri|old cert|key"},
        {"copying goes on after a failure", true, true, -ENOENT, "uri|cert|old key"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        fresh();
        write_file(cups().uri, "uri");
        write_file(cups().trust, "trust");
        write_file(cups().key, "key");
        if (c.cert) write_file(cups().cert, "cert");
        write_file(cups().cert_backup, "old cert");
        write_file(cups().key_backup, "old key");
        if (c.trust_dest_missing) kes_test::set_text(cups().trust_backup, tmp->file("no/such/dir"));
        EXPECT_EQ(bridge_bstn_cups_backup_cups_set(&ctx), c.rc);
        EXPECT_EQ(read_file(cups().uri_backup) + "|" + read_file(cups().cert_backup) + "|" + read_file(cups().key_backup),
                  c.backups);
        EXPECT_FALSE(file_exists(lns().uri_backup));
    }
}

TEST_F(CupsFiles, SetCrcIsTheCrcOfThePresentFilesInOrder) {
    struct Case {
        const char *name;
        bool trust, cert, key, lns, use_backup;
    };
    const Case cases[] = {
        {"cups main, all three", true, true, true, false, false},
        {"cups main, token mode without cert", true, false, true, false, false},
        {"cups main, only cert", false, true, false, false, false},
        {"cups main, nothing", false, false, false, false, false},
        {"cups backup, all three", true, true, true, false, true},
        {"lns main, key only", false, false, true, true, false},
        {"lns backup, trust and cert", true, true, false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        const bridge_bstn_cred_files set = bridge_bstn_cups_cred_files(c.lns ? lns() : cups(), c.use_backup);
        std::string expected;
        for (auto [present, path, text] : {std::tuple{c.trust, set.trust, "-----BEGIN CERTIFICATE-----\n"},
                                           std::tuple{c.cert, set.cert, "client certificate\n"},
                                           std::tuple{c.key, set.key, "Authorization: Bearer abc\r\n"}}) {
            if (!present) continue;
            write_file(path, text);
            expected += text;
        }
        // The other flavour of the set holds a decoy that must not be counted.
        write_file(bridge_bstn_cups_cred_files(c.lns ? lns() : cups(), !c.use_backup).trust, "decoy");
        uint32_t crc = 0xdeadbeef;
        EXPECT_EQ(c.lns ? bridge_bstn_cups_lns_cred_crc(&ctx, &crc, c.use_backup)
                        : bridge_bstn_cups_cups_cred_crc(&ctx, &crc, c.use_backup), 0);
        EXPECT_EQ(crc, expected.empty() ? 0u : kes_test::reference_crc32(expected));
    }
}

// Tests run as root, so a permission-denied file cannot be made; a UNIX socket
// in place of the trust file exists but cannot be opened (ENXIO) in the same way.
TEST_F(CupsFiles, UnopenableLnsTrustFailsInsteadOfBeingSkipped) {
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(strlen(lns().trust), sizeof addr.sun_path);
    memcpy(addr.sun_path, lns().trust, strlen(lns().trust));
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    uint32_t crc = 0;
    EXPECT_EQ(bridge_bstn_cups_lns_cred_crc(&ctx, &crc, false), -ENXIO);
    close(sock);
}

ssize_t failing_write(int, const void *, size_t) { errno = EIO; return -1; }
int failing_fsync(int) { errno = EIO; return -1; }
int failing_rename(const char *, const char *) { errno = EIO; return -1; }
// The file's fsync passes, the folder's (after the rename) fails.
int fsync_calls = 0;
int failing_folder_fsync(int fd) { return ++fsync_calls == 1 ? fsync(fd) : failing_fsync(fd); }

// Every writer (token, PEM, copy) goes through the replacement: a failure at
// any step before the rename leaves the old file byte for byte and no temporary.
TEST_F(CupsPem, FailedWriteLeavesTheOldFile) {
    const std::string old_text("old content\n\0binary", 19);
    const std::pair<const char *, bridge_bstn_cups_file_syscalls> faults[] = {
        {"write", {failing_write, fsync, rename}},
        {"fsync", {write, failing_fsync, rename}},
        {"rename", {write, fsync, failing_rename}},
    };
    for (int writer = 0; writer < 3; ++writer) {
        for (const auto &[step, sys] : faults) {
            SCOPED_TRACE(std::to_string(writer) + " failing at " + step);
            fresh();
            const char *target = writer == 2 ? cups().uri_backup : cups().key;
            write_file(target, old_text);
            write_file(cups().uri, "https://new");
            bridge_bstn_cups_file_sys = sys;
            const int rc = writer == 0   ? store(zeros(8) + of("Authorization: x"), true)
                           : writer == 1 ? store(zeros(8) + der("client_ec.key.der"), true)
                                         : bridge_bstn_cups_copy_file(cups().uri, cups().uri_backup);
            bridge_bstn_cups_file_sys = saved_sys;
            EXPECT_EQ(rc, -EIO);
            EXPECT_EQ(read_file(target), old_text);
            std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(tmp->path().c_str()), closedir);
            while (dirent *e = readdir(d.get())) EXPECT_EQ(strstr(e->d_name, ".tmp-"), nullptr) << e->d_name;
        }
    }
    // A rename that may not survive a power cut is reported.
    bridge_bstn_cups_file_sys = {write, failing_folder_fsync, rename};
    bridge_bstn_cups_write_step step;
    EXPECT_EQ(bridge_bstn_cups_replace_file(cups().uri, "x", 1, &step), -EIO);
    EXPECT_EQ(step, CUPS_WRITE_DIR_SYNC);
}

} // namespace
