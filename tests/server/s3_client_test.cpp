// The S3 client: signature V4 against the published example requests, and
// the request rules (signed headers, retries, refusals, length checks)
// against a loopback HTTP peer that checks every signature it receives.
#ifdef TAVNI_HAVE_CURL

#include "tools/server/s3_client.h"
#include "tools/server/store.h"

#include "platform/server.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- signature V4 ---------------------------------------------------------------

s3_config example_config() {
    s3_config cfg;
    cfg.region = "us-east-1";
    cfg.bucket = "examplebucket";
    cfg.access_key = "AKIAIOSFODNN7EXAMPLE";
    cfg.secret_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    return cfg;
}

const char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(S3Signing, MatchesThePublishedExampleRequests) {
    // GET /test.txt with a Range header.
    s3_sign_input get;
    get.method = "GET";
    get.path = "/test.txt";
    get.payload_sha256 = kEmptySha;
    get.amz_date = "20130524T000000Z";
    get.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                   {"Range", "bytes=0-9"},
                   {"x-amz-content-sha256", kEmptySha},
                   {"x-amz-date", "20130524T000000Z"}};
    EXPECT_EQ(s3_authorization(example_config(), get),
              "AWS4-HMAC-SHA256 "
              "Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
              "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");

    // PUT of "Welcome to Amazon S3." under a key that needs encoding.
    std::string body = "Welcome to Amazon S3.";
    std::string sha = s3_sha256_hex(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    EXPECT_EQ(sha, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
    s3_sign_input put;
    put.method = "PUT";
    put.path = "/" + s3_uri_encode("test$file.text", true);
    EXPECT_EQ(put.path, "/test%24file.text");
    put.payload_sha256 = sha;
    put.amz_date = "20130524T000000Z";
    put.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                   {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                   {"x-amz-date", "20130524T000000Z"},
                   {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                   {"x-amz-content-sha256", sha}};
    EXPECT_EQ(s3_authorization(example_config(), put),
              "AWS4-HMAC-SHA256 "
              "Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
              "SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class,"
              "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");

    // GET /?max-keys=2&prefix=J (a canonical query string).
    s3_sign_input list = get;
    list.path = "/";
    list.query = "max-keys=2&prefix=J";
    list.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                    {"x-amz-content-sha256", kEmptySha},
                    {"x-amz-date", "20130524T000000Z"}};
    std::string auth = s3_authorization(example_config(), list);
    EXPECT_NE(
        auth.find("Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"),
        std::string::npos)
        << auth;
    // GET /?lifecycle: a query parameter without a value.
    list.query = "lifecycle=";
    auth = s3_authorization(example_config(), list);
    EXPECT_NE(
        auth.find("Signature=fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"),
        std::string::npos)
        << auth;
}

TEST(S3Signing, KeysAreEncodedAndHeaderValuesTrimmed) {
    EXPECT_EQ(s3_uri_encode("AZaz09-._~", false), "AZaz09-._~");
    EXPECT_EQ(s3_uri_encode("a b/c+d", true), "a%20b/c%2Bd");
    EXPECT_EQ(s3_uri_encode("a/b", false), "a%2Fb");
    EXPECT_EQ(s3_uri_encode("\xc3\xa9*", false), "%C3%A9%2A");

    s3_sign_input in;
    in.method = "GET";
    in.path = "/b/k";
    in.payload_sha256 = kEmptySha;
    in.amz_date = "20240101T000000Z";
    in.headers = {{"X-Amz-Date", "20240101T000000Z"}, {"Host", "  h:1  "}, {"X-Meta", "a   b"}};
    std::string names;
    EXPECT_EQ(s3_canonical_request(in, &names),
              std::string("GET\n/b/k\n\nhost:h:1\nx-amz-date:20240101T000000Z\nx-meta:a b\n\n"
                          "host;x-amz-date;x-meta\n") +
                  kEmptySha);
    EXPECT_EQ(names, "host;x-amz-date;x-meta");
}

// ---- a loopback peer ------------------------------------------------------------

// What the peer does with one request.
struct peer_answer {
    int status = 200;    // 0: close the connection without answering
    std::string body;    // the answer's body
    long announced = -1; // Content-Length given; -1: the body's size
};

struct seen_request {
    std::string method, path;
    std::string body;
    bool signature_ok = false;
    bool payload_ok = false;
};

// Answers one request per connection from a script (the last entry repeats),
// checking each request's signature with the client's own credentials.
class LoopbackS3 {
  public:
    explicit LoopbackS3(const s3_config& cfg) : cfg_(cfg) {
        plat_net_startup();
        listener_ = plat_net_listen("127.0.0.1", 0, &port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackS3() {
        stop_ = true;
        thread_.join();
        plat_net_close(listener_);
    }
    uint16_t port() const { return port_; }
    void script(std::vector<peer_answer> answers) {
        std::lock_guard<std::mutex> g(mu_);
        answers_.assign(answers.begin(), answers.end());
        route_ = nullptr;
    }
    // Answers each request by what it is, whatever order requests sent at
    // once arrive in; a script given later ends it.
    void route(std::function<peer_answer(const seen_request&)> f) {
        std::lock_guard<std::mutex> g(mu_);
        route_ = std::move(f);
    }
    std::vector<seen_request> seen() {
        std::lock_guard<std::mutex> g(mu_);
        return seen_;
    }

  private:
    void serve() {
        while (!stop_) {
            plat_net s = plat_net_accept(listener_, 50);
            if (s == PLAT_NET_INVALID) continue;
            handle(s);
            plat_net_close(s);
        }
    }

    // Reads one request: head and a body of its Content-Length.
    static bool read_request(plat_net s, std::string* head, std::string* body) {
        std::string buf;
        char chunk[65536];
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            long n = plat_net_recv(s, chunk, sizeof chunk, 5000);
            if (n <= 0 || buf.size() > (1u << 20)) return false;
            buf.append(chunk, static_cast<size_t>(n));
        }
        *head = buf.substr(0, end + 2);
        *body = buf.substr(end + 4);
        std::string cl = header(*head, "content-length");
        size_t want = cl.empty() ? 0 : std::stoul(cl);
        while (body->size() < want) {
            long n = plat_net_recv(s, chunk, sizeof chunk, 5000);
            if (n <= 0) return false;
            body->append(chunk, static_cast<size_t>(n));
        }
        return true;
    }

    static std::string header(const std::string& head, const std::string& name) {
        size_t pos = head.find("\r\n");
        while (pos != std::string::npos && pos + 2 < head.size()) {
            size_t eol = head.find("\r\n", pos + 2);
            std::string line = head.substr(pos + 2, eol - pos - 2);
            size_t colon = line.find(':');
            std::string n = line.substr(0, colon);
            for (char& c : n)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            if (colon != std::string::npos && n == name) {
                size_t v = line.find_first_not_of(' ', colon + 1);
                return v == std::string::npos ? "" : line.substr(v);
            }
            pos = eol;
        }
        return "";
    }

    void handle(plat_net s) {
        std::string head, body;
        if (!read_request(s, &head, &body)) return;
        seen_request r;
        size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
        r.method = head.substr(0, sp1);
        r.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        r.body = body;
        s3_sign_input in;
        in.method = r.method;
        in.path = r.path;
        in.payload_sha256 = header(head, "x-amz-content-sha256");
        in.amz_date = header(head, "x-amz-date");
        in.headers = {{"host", header(head, "host")},
                      {"x-amz-content-sha256", in.payload_sha256},
                      {"x-amz-date", in.amz_date}};
        r.signature_ok = header(head, "authorization") == s3_authorization(cfg_, in);
        r.payload_ok = in.payload_sha256 ==
                       s3_sha256_hex(reinterpret_cast<const uint8_t*>(body.data()), body.size());
        peer_answer a;
        {
            std::lock_guard<std::mutex> g(mu_);
            seen_.push_back(r);
            if (route_) {
                a = route_(r);
            } else if (!answers_.empty()) {
                a = answers_.front();
                if (answers_.size() > 1) answers_.pop_front();
            }
        }
        if (a.status == 0) return; // dropped
        if (!r.signature_ok)
            a = peer_answer{403, "<Error><Code>SignatureDoesNotMatch</Code></Error>"};
        long len = a.announced >= 0 ? a.announced : static_cast<long>(a.body.size());
        std::string out = "HTTP/1.1 " + std::to_string(a.status) +
                          " X\r\nContent-Length: " + std::to_string(len) +
                          "\r\nConnection: close\r\n\r\n";
        if (r.method != "HEAD") out += a.body;
        plat_net_send_all(s, out.data(), out.size(), 5000);
    }

    s3_config cfg_;
    plat_net listener_ = PLAT_NET_INVALID;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::deque<peer_answer> answers_;
    std::function<peer_answer(const seen_request&)> route_;
    std::vector<seen_request> seen_;
    std::thread thread_;
};

struct S3Client : ::testing::Test {
    S3Client() {
        cfg.region = "test-region";
        cfg.bucket = "bucket";
        cfg.access_key = "ACCESS";
        cfg.secret_key = "secret/key";
        peer.reset(new LoopbackS3(cfg));
        cfg.endpoint = "http://127.0.0.1:" + std::to_string(peer->port());
        lim.backoff_ms = 1;
        lim.backoff_max_ms = 4;
        lim.attempts = 3;
        lim.timeout_ms = 10000;
    }
    ~S3Client() override { s3_client_free(client); }
    s3_client* open() {
        std::string err;
        client = s3_client_new(cfg, lim, &err);
        EXPECT_NE(client, nullptr) << err;
        return client;
    }
    s3_config cfg;
    s3_limits lim;
    std::unique_ptr<LoopbackS3> peer;
    s3_client* client = nullptr;
};

TEST_F(S3Client, SignsEveryRequestAndEncodesKeys) {
    open();
    std::string err;
    std::string data = "block bytes";
    peer->script({{200, ""}});
    ASSERT_EQ(s3_put(client, "blocks/../a b+c", reinterpret_cast<const uint8_t*>(data.data()),
                     data.size(), "", &err),
              S3_OK)
        << err;
    peer->script({{200, data}});
    std::vector<uint8_t> got;
    ASSERT_EQ(s3_get(client, "blocks/x", 100, &got, &err), S3_OK) << err;
    EXPECT_EQ(std::string(got.begin(), got.end()), data);
    uint64_t len = 0;
    peer->script({{200, "", 11}});
    ASSERT_EQ(s3_head(client, "blocks/x", &len, &err), S3_OK) << err;
    EXPECT_EQ(len, 11u);
    peer->script({{204, ""}});
    EXPECT_EQ(s3_delete(client, "blocks/x", &err), S3_OK) << err;

    auto seen = peer->seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].path, "/bucket/blocks/../a%20b%2Bc");
    EXPECT_EQ(seen[0].body, data);
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[2].method, "HEAD");
    EXPECT_EQ(seen[3].method, "DELETE");
    for (const seen_request& r : seen) {
        EXPECT_TRUE(r.signature_ok) << r.method;
        EXPECT_TRUE(r.payload_ok) << r.method;
    }
}

TEST_F(S3Client, TransientFailuresAreRetriedAndOthersAreNot) {
    open();
    std::string err;
    std::string data(3000, 'x');
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
    // A 500, a dropped connection and a 429, then success: four tries would
    // be needed, the client makes three and gives up.
    peer->script(
        {{500, "<Error><Code>InternalError</Code></Error>"}, {0, ""}, {429, ""}, {200, ""}});
    EXPECT_EQ(s3_put(client, "k", p, data.size(), "", &err), S3_FAIL);
    EXPECT_NE(err.find("429"), std::string::npos) << err;
    EXPECT_EQ(peer->seen().size(), 3u);

    peer->script({{503, ""}, {0, ""}, {200, ""}});
    EXPECT_EQ(s3_put(client, "k", p, data.size(), "", &err), S3_OK) << err;
    auto seen = peer->seen();
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen.back().body, data); // the body was sent whole again
    EXPECT_TRUE(seen.back().payload_ok);

    peer->script({{403, "<Error><Code>AccessDenied</Code></Error>"}, {200, ""}});
    EXPECT_EQ(s3_put(client, "k", p, data.size(), "", &err), S3_FAIL);
    EXPECT_NE(err.find("403 AccessDenied"), std::string::npos) << err;
    EXPECT_EQ(peer->seen().size(), 7u); // a refusal is final

    peer->script({{404, ""}, {200, ""}});
    uint64_t len = 0;
    EXPECT_EQ(s3_head(client, "k", &len, &err), S3_NOT_FOUND);
    EXPECT_EQ(s3_delete(client, "k", &err), S3_OK); // already gone counts as deleted
}

TEST_F(S3Client, WrongCredentialsAreRefusedByTheSignatureCheck) {
    cfg.secret_key = "not the peer's";
    open();
    std::string err;
    peer->script({{200, ""}});
    uint64_t len = 0;
    EXPECT_EQ(s3_head(client, "k", &len, &err), S3_FAIL);
    EXPECT_NE(err.find("403"), std::string::npos) << err;
    EXPECT_EQ(peer->seen().size(), 1u);
}

TEST_F(S3Client, AnswersAreLengthChecked) {
    open();
    std::string err;
    std::vector<uint8_t> got;
    peer->script({{200, std::string(101, 'a')}});
    EXPECT_EQ(s3_get(client, "k", 100, &got, &err), S3_FAIL);
    EXPECT_NE(err.find("larger than 100"), std::string::npos) << err;
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(peer->seen().size(), 1u); // not retried

    // Fewer bytes than announced, then the connection closes: a broken
    // transfer, retried, and never taken as the object.
    peer->script({{200, "short", 50}});
    EXPECT_EQ(s3_get(client, "k", 100, &got, &err), S3_FAIL);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(peer->seen().size(), 4u);

    uint64_t len = 0;
    peer->script({{200, "", 5}});
    EXPECT_EQ(s3_head(client, "k", &len, &err), S3_OK) << err;
    EXPECT_EQ(len, 5u);

    // A range is taken only as the partial answer of exactly its length:
    // a whole object in its place, or fewer bytes, are not those bytes.
    peer->script({{206, "12345"}});
    EXPECT_EQ(s3_get_range(client, "k", 10, 5, &got, &err), S3_OK) << err;
    EXPECT_EQ(std::string(got.begin(), got.end()), "12345");
    peer->script({{200, "0123456789012345"}});
    EXPECT_EQ(s3_get_range(client, "k", 10, 5, &got, &err), S3_FAIL);
    EXPECT_TRUE(got.empty());
    peer->script({{206, "123"}});
    EXPECT_EQ(s3_get_range(client, "k", 10, 5, &got, &err), S3_FAIL);
    peer->script({{416, ""}});
    EXPECT_EQ(s3_get_range(client, "k", 10, 5, &got, &err), S3_SHORT);
    peer->script({{404, ""}});
    EXPECT_EQ(s3_get_range(client, "k", 10, 5, &got, &err), S3_NOT_FOUND);
    EXPECT_EQ(s3_get_range(client, "k", 10, 0, &got, &err), S3_FAIL); // nothing asked
}

TEST_F(S3Client, AnEndpointThatNobodyAnswersFailsAfterBoundedTries) {
    peer.reset(); // the port is free again
    lim.connect_timeout_ms = 2000;
    open();
    std::string err;
    uint64_t len = 0;
    EXPECT_EQ(s3_head(client, "k", &len, &err), S3_FAIL);
    EXPECT_NE(err.find("after 3 tries"), std::string::npos) << err;
}

// The block store over the same peer: a batch counts only when every PUT
// of it was acknowledged.
TEST_F(S3Client, ABatchCountsAsStoredOnlyWhenEveryPutWasAcknowledged) {
    std::string err;
    peer->script({{404, "<Error><Code>NoSuchBucket</Code></Error>"}});
    block_store bs = block_store_s3(cfg, nullptr, &err);
    EXPECT_EQ(bs.ops, nullptr);
    EXPECT_NE(err.find("does not exist"), std::string::npos) << err;

    peer->script({{200, ""}}); // the bucket answers
    bs = block_store_s3(cfg, nullptr, &err);
    ASSERT_NE(bs.ops, nullptr) << err;
    auto staged = [&](const std::string& bytes) {
        blk_staging* s = bs.ops->stage_open(bs.self);
        blk_digest d;
        uint64_t len = 0;
        EXPECT_EQ(bs.ops->stage_write(bs.self, s, reinterpret_cast<const uint8_t*>(bytes.data()),
                                      bytes.size()),
                  0);
        EXPECT_EQ(bs.ops->stage_finish(bs.self, s, &d, &len), 0);
        return s;
    };
    // The PUTs of a batch go out side by side: count them by body.
    auto puts_of = [&](const std::string& body, size_t from) {
        auto seen = peer->seen();
        return std::count_if(
            seen.begin() + static_cast<long>(from), seen.end(),
            [&](const seen_request& r) { return r.method == "PUT" && r.body == body; });
    };
    // No block is there yet; the store fails every try of the PUT of "second".
    peer->route([](const seen_request& r) {
        if (r.method == "HEAD") return peer_answer{404, ""};
        return peer_answer{r.body == "second" ? 500 : 200, ""};
    });
    size_t from = peer->seen().size();
    std::vector<blk_staging*> batch{staged("first"), staged("second")};
    EXPECT_EQ(bs.ops->publish(bs.self, &batch), -1);
    EXPECT_TRUE(batch.empty());
    EXPECT_LE(puts_of("first", from), 1);
    EXPECT_GT(puts_of("second", from), 1); // tried again before the batch failed

    // A batch of many blocks: each is sent exactly once, and the batch counts.
    from = peer->seen().size();
    batch.clear();
    for (int i = 0; i < 12; i++)
        batch.push_back(staged("block " + std::to_string(i)));
    EXPECT_EQ(bs.ops->publish(bs.self, &batch), 0);
    EXPECT_TRUE(batch.empty());
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(puts_of("block " + std::to_string(i), from), 1) << i;

    // A refused PUT fails the batch at once; a block already there with the
    // staged length is not sent again.
    size_t before = peer->seen().size();
    peer->script({{200, "", 5}});
    batch = {staged("third")};
    EXPECT_EQ(bs.ops->publish(bs.self, &batch), 0);
    EXPECT_EQ(peer->seen().size(), before + 1); // the HEAD alone
    peer->script({{404, ""}, {403, ""}});
    batch = {staged("fourth")};
    EXPECT_EQ(bs.ops->publish(bs.self, &batch), -1);
    EXPECT_EQ(peer->seen().size(), before + 3);
    bs.ops->destroy(bs.self);

    // With packs: a pack whose PUT was refused names none of its blocks in
    // the index, and the batch fails; once the PUT is taken, they are named.
    const std::filesystem::path dir = unique_temp_path("s3packs");
    std::filesystem::create_directories(dir);
    catalog cat = catalog_sqlite_open(dir.string(), true, &err);
    ASSERT_NE(cat.ops, nullptr) << err;
    peer->script({{200, ""}});
    bs = block_store_s3(cfg, &cat, &err);
    ASSERT_NE(bs.ops, nullptr) << err;
    peer->route([](const seen_request& r) {
        return peer_answer{
            r.method == "PUT" && r.path.find("/packs/") != std::string::npos ? 403 : 200, ""};
    });
    blk_digest d;
    uint64_t len = 0;
    blk_staging* s = bs.ops->stage_open(bs.self);
    ASSERT_EQ(bs.ops->stage_write(bs.self, s, reinterpret_cast<const uint8_t*>("small"), 5), 0);
    ASSERT_EQ(bs.ops->stage_finish(bs.self, s, &d, &len), 0);
    batch = {s};
    EXPECT_EQ(bs.ops->publish(bs.self, &batch), -1);
    cat_packed row;
    std::string name;
    EXPECT_EQ(cat.ops->packed_get(cat.self, d, &row, &name), CAT_NOT_FOUND);
    peer->route([](const seen_request&) { return peer_answer{200, ""}; });
    batch = {staged("small")};
    EXPECT_EQ(bs.ops->publish(bs.self, &batch), 0);
    EXPECT_EQ(cat.ops->packed_get(cat.self, d, &row, &name), CAT_OK);
    bs.ops->destroy(bs.self);
    cat.ops->destroy(cat.self);
    std::filesystem::remove_all(dir);
}

TEST(S3ClientConfig, BadEndpointsAndMissingCredentialsAreRefused) {
    s3_config cfg;
    cfg.region = "r";
    cfg.bucket = "b";
    cfg.access_key = "a";
    cfg.secret_key = "s";
    std::string err;
    for (const char* ep : {"127.0.0.1:80", "ftp://h", "http://h/path", "http://", "http://u@h"}) {
        cfg.endpoint = ep;
        EXPECT_EQ(s3_client_new(cfg, s3_limits(), &err), nullptr) << ep;
        EXPECT_FALSE(err.empty());
    }
    cfg.endpoint = "https://h:9000/";
    s3_client* c = s3_client_new(cfg, s3_limits(), &err);
    EXPECT_NE(c, nullptr) << err;
    s3_client_free(c);
    cfg.secret_key.clear();
    EXPECT_EQ(s3_client_new(cfg, s3_limits(), &err), nullptr);
}

} // namespace

#endif // TAVNI_HAVE_CURL
