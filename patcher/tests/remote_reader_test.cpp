// Remote input files: the opener's choice between local and remote paths, the
// ranged reader against a real loopback server, and the answers of servers
// that do not play by the rules.
#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>

#include "pelto/pwr/healer.hpp"
#include "pelto/wire/opener.hpp"
#include "stow/container/container.hpp"
#include "pelto/wire/remote.hpp"
#include "pelto/wire/zip_input.hpp"
#include "tests/cli_support.hpp"
#include "tests/remote_server.hpp"

namespace {

using pelto::testing::http_answer;
using pelto::testing::LoopbackServer;
using pelto::testing::range_of;
using pelto::testing::RawServer;
using pelto::testing::random_bytes;
using pelto::testing::TempDir;
using pelto::testing::write_file;
using pelto::wire::RemoteReaderAt;

// Reads into a buffer of len bytes, then shrinks it to the count actually returned. A read
// crossing the end of the file therefore yields a shorter string. On error, the failure is
// recorded and an empty string is returned.
std::string read_at(pelto::wire::ReaderAt& r, std::int64_t offset, std::size_t len) {
    std::string out(len, '\0');
    auto n = r.read_at({reinterpret_cast<std::uint8_t*>(out.data()), len}, offset);
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message);
    out.resize(n.value_or(0));
    return out;
}

// Reads 64 KiB at a time until a read returns zero bytes, which marks the end, or until an error.
std::string read_all(pelto::wire::BufferedSource& source) {
    std::string out;
    std::string chunk(64 * 1024, '\0');
    for (;;) {
        auto n = source.read({reinterpret_cast<std::uint8_t*>(chunk.data()), chunk.size()});
        EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message);
        if (!n || *n == 0) break;
        out.append(chunk, 0, *n);
    }
    return out;
}

// Serves a 5000-byte random file, an empty file, and a route that builds chains of redirects.
class RemoteReader : public ::testing::Test {
protected:
    TempDir tmp;
    LoopbackServer server;
    std::string base;
    const std::string content = random_bytes(5000, 7);

    void SetUp() override {
        write_file(tmp.path() / "www" / "f.bin", content);
        write_file(tmp.path() / "www" / "empty", "");
        server.serve_folder(tmp.str("www"));
        // /hop/N redirects N times before reaching the file.
        server.http().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            // Each hop points one step lower, and /hop/0 points to the file. /hop/N thus takes N+1
            // redirects: /hop/9 takes ten.
            const int n = std::stoi(req.matches[1]);
            res.set_redirect(n == 0 ? "/f.bin" : "/hop/" + std::to_string(n - 1));
        });
        base = server.start();
    }
};

// A read crossing the end of the file is truncated, and one starting at or past the end returns 0
// bytes without error. For example, 4995+10 yields the last 5 bytes, and 7000+1 yields none.
TEST_F(RemoteReader, ReadsExactRangesUpToTheEnd) {
    auto r = RemoteReaderAt::open(base + "/f.bin");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)->size(), 5000);
    struct Case {
        std::int64_t offset;
        std::size_t len;
        std::size_t expect;
    } cases[] = {
        {0, 10, 10}, {1234, 100, 100}, {4990, 10, 10}, {4995, 10, 5}, {4999, 1, 1}, {5000, 10, 0}, {7000, 1, 0},
        {0, 5000, 5000}, {0, 9000, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.len));
        // The offset is clamped to 5000 because substr throws when its position exceeds the
        // string's size, as it would for offset 7000.
        EXPECT_EQ(read_at(**r, c.offset, c.len), content.substr(std::min<std::size_t>(c.offset, 5000), c.expect));
    }
}

TEST_F(RemoteReader, OpenerPicksRemoteOrLocal) {
    auto remote = pelto::wire::open_input(base + "/f.bin");
    ASSERT_TRUE(remote) << remote.error().message;
    EXPECT_EQ(read_all(**remote), content);

    // An empty remote file opens with size 0 and reads as nothing, so opening must not fail merely
    // because a range starting at 0 has no bytes.
    auto empty = pelto::wire::open_input(base + "/empty");
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ((*empty)->size(), 0);
    EXPECT_EQ(read_all(**empty), "");

    auto local = pelto::wire::open_input(tmp.str("www/f.bin"));
    ASSERT_TRUE(local) << local.error().message;
    EXPECT_EQ(read_all(**local), content);

    auto null = pelto::wire::open_input("/dev/null");
    ASSERT_TRUE(null) << null.error().message;
    EXPECT_EQ((*null)->size(), 0);

    // Schemes ignore letter case.
    for (const std::string scheme : {"HTTP", "Http"}) {
        // base.substr(4) drops the leading "http" and keeps "://host:port", so only the letter
        // case of the scheme changes.
        auto shouted = pelto::wire::open_input(scheme + base.substr(4) + "/f.bin");
        ASSERT_TRUE(shouted) << scheme << ": " << shouted.error().message;
        EXPECT_EQ(read_all(**shouted), content);
    }
    EXPECT_TRUE(pelto::wire::is_remote_path("Https://example.invalid/s.pws"));
    // A single slash after the colon is not the "://" form, so that path counts as local.
    EXPECT_FALSE(pelto::wire::is_remote_path("Http:/x"));

    // A path that merely contains a scheme further in is a local path.
    auto odd = pelto::wire::open_input(tmp.str("http://x"));
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message, "open " + tmp.str("http://x") + ": No such file or directory");
}

// A file of 3 MiB plus 17 bytes is read in 4 KiB pieces. Only the requests made after opening
// starts are counted: one size probe, three full 1 MiB ranges and one 17-byte remainder. Per-read
// fetching would need about 770 requests.
TEST_F(RemoteReader, BufferedSourceFetchesInLargeRanges) {
    const std::string big = random_bytes(3 * 1024 * 1024 + 17, 9);
    write_file(tmp.path() / "www" / "big.bin", big);
    const int before = server.requests();
    auto source = pelto::wire::open_input(base + "/big.bin");
    ASSERT_TRUE(source) << source.error().message;
    // Small reads, as the message reader makes them.
    std::string out;
    std::string chunk(4096, '\0');
    for (;;) {
        auto n = (*source)->read({reinterpret_cast<std::uint8_t*>(chunk.data()), chunk.size()});
        ASSERT_TRUE(n) << n.error().message;
        if (*n == 0) break;
        out.append(chunk, 0, *n);
    }
    EXPECT_EQ(out, big);
    EXPECT_LE(server.requests() - before, 1 + 4);  // the size probe and four 1 MiB ranges
}

TEST_F(RemoteReader, FollowsRedirectsUpToTen) {
    // Ten redirects are accepted. /hop/10 needs eleven and is refused with an error naming the URL
    // and mentioning redirects.
    auto ok = RemoteReaderAt::open(base + "/hop/9");  // ten redirects in all
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(read_at(**ok, 4000, 1000), content.substr(4000));

    auto looping = RemoteReaderAt::open(base + "/hop/10");
    ASSERT_FALSE(looping);
    EXPECT_NE(looping.error().message.find("open " + base + "/hop/10: "), std::string::npos)
        << looping.error().message;
    EXPECT_NE(looping.error().message.find("redirects"), std::string::npos) << looping.error().message;
}

TEST_F(RemoteReader, MissingFileAndDeadServerNameTheUrl) {
    auto missing = RemoteReaderAt::open(base + "/nope.pws");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "open " + base + "/nope.pws: HTTP 404");

    server.stop();
    auto refused = RemoteReaderAt::open(base + "/f.bin");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("open " + base + "/f.bin: ")) << refused.error().message;
    // "onnect" matches both a capitalised and a lower-case form of the word in the transport's
    // message.
    EXPECT_NE(refused.error().message.find("onnect"), std::string::npos) << refused.error().message;
}

// --- Servers that misbehave -------------------------------------------------

const std::string kBody = random_bytes(3000, 11);

// An answer to a range request "a-b" of kBody, with the given Content-Range.
std::string partial(const std::string& request, const std::string& content_range_override = {},
                    std::int64_t total = 3000) {
    // Parses "a-b" from the request's Range header and answers with bytes a through b of kBody,
    // which is b-a+1 bytes. Content-Range is honest unless overridden, and total can misstate the
    // file's size. For "100-199" that gives 100 bytes and "bytes 100-199/3000".
    const std::string range = range_of(request);
    const auto dash = range.find('-');
    const std::int64_t a = std::stoll(range.substr(0, dash));
    const std::int64_t b = std::stoll(range.substr(dash + 1));
    const std::string cr = content_range_override.empty()
                               ? "bytes " + range + "/" + std::to_string(total)
                               : content_range_override;
    return http_answer("206 Partial Content", {"Content-Range: " + cr},
                       kBody.substr(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a + 1)));
}

// The scripts take a request for bytes 0-0 to be the size probe made on opening. They answer it
// honestly and misbehave only on later reads.
bool is_probe(const std::string& request) { return range_of(request) == "0-0"; }

// In every case opening succeeds with size 3000, and the 100-byte read at offset 100 then fails.
// The error always starts with the URL and the range, then carries the case's own detail. For "cut
// short" only that prefix is checked.
TEST(RemoteReaderPeers, ReadsThatDoNotGetExactlyTheBytesAskedFail) {
    struct Case {
        const char* name;
        RawServer::Script script;
        const char* error_part;  // expected in the read's error
    } cases[] = {
        {"ignores ranges",
         [](const std::string&) { return http_answer("200 OK", {}, kBody); },
         "server does not support range requests (HTTP 200)"},
        {"answers another range",
         [](const std::string& req) { return is_probe(req) ? partial(req) : partial(req, "bytes 0-99/3000"); },
         "server answered bytes 0-99/3000"},
        {"file grew",
         [](const std::string& req) { return partial(req, {}, is_probe(req) ? 3000 : 4000); },
         "the file changed size (now 4000 bytes, was 3000)"},
        {"cut short",
         [](const std::string& req) {
             if (is_probe(req)) return partial(req);
             return http_answer("206 Partial Content", {"Content-Range: bytes " + range_of(req) + "/3000"},
                                kBody.substr(100, 50), 100);
         },
         "read http://127.0.0.1:"},
        {"no content range",
         [](const std::string& req) {
             return is_probe(req) ? partial(req) : http_answer("206 Partial Content", {}, kBody.substr(100, 100));
         },
         "partial answer without a valid Content-Range"},
        {"server error",
         [](const std::string& req) {
             return is_probe(req) ? partial(req) : http_answer("503 Service Unavailable", {}, "busy");
         },
         "HTTP 503"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server(c.script);
        auto r = RemoteReaderAt::open(server.url());
        ASSERT_TRUE(r) << r.error().message;
        // The size comes from the honest probe, so even the "file grew" case still reports 3000
        // here.
        EXPECT_EQ((*r)->size(), 3000);
        std::string buf(100, '\0');
        auto n = (*r)->read_at({reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()}, 100);
        ASSERT_FALSE(n);
        EXPECT_TRUE(n.error().message.starts_with("read " + server.url() + " (bytes 100-199): "))
            << n.error().message;
        EXPECT_NE(n.error().message.find(c.error_part), std::string::npos) << n.error().message;
    }
}

// Unlike a partial read, a 200 answer with the whole body is enough when the read asks for every
// byte of the file.
TEST(RemoteReaderPeers, WholeFileAnswerIsAcceptedWhenTheRangeCoversTheFile) {
    // A server without range support still serves a file read in one piece.
    RawServer server([](const std::string&) { return http_answer("200 OK", {}, kBody); });
    auto r = RemoteReaderAt::open(server.url());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_at(**r, 0, 3000), kBody);
}

// The probe answer carries neither Content-Length nor Content-Range and ends by closing the
// connection, so nothing gives the file's size.
TEST(RemoteReaderPeers, ProbeWithoutASizeFails) {
    RawServer server([](const std::string&) {
        return std::optional<std::string>("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + kBody);
    });
    auto r = RemoteReaderAt::open(server.url());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "open " + server.url() + ": cannot tell the file's size (HTTP 200)");
}

TEST(RemoteReaderPeers, SilentServerTimesOut) {
    // The script never answers. The 20-second bound is loose against the 1-second idle timeout, so
    // the test fails only on a hang.
    RawServer server([](const std::string&) { return std::nullopt; });
    pelto::wire::RemoteOptions options;
    options.idle_timeout = std::chrono::seconds(1);
    const auto start = std::chrono::steady_clock::now();
    auto r = RemoteReaderAt::open(server.url(), options);
    ASSERT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(r.error().message.starts_with("open " + server.url() + ": ")) << r.error().message;
}

// --- TLS --------------------------------------------------------------------

TEST(RemoteReaderTls, TrustsTheCertificateFileNamedByTheEnvironment) {
    TempDir tmp;
    const std::string cert = tmp.str("cert.pem");
    const std::string key = tmp.str("key.pem");
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
                            " -addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert +
                            "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    write_file(tmp.path() / "www" / "f.bin", kBody);
    LoopbackServer server(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str()));
    server.serve_folder(tmp.str("www"));
    const std::string url = server.start("https") + "/f.bin";

    // SSL_CERT_FILE is saved, then removed so the first open cannot trust the self-signed
    // certificate. After that it is pointed at the certificate.
    const char* saved = std::getenv("SSL_CERT_FILE");
    const std::string saved_value = saved ? saved : "";
    ::unsetenv("SSL_CERT_FILE");
    auto untrusted = RemoteReaderAt::open(url);
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().message.starts_with("open " + url + ": ")) << untrusted.error().message;

    ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
    auto trusted = RemoteReaderAt::open(url);
    // The variable is restored before the assertions, so a failed check does not leave the
    // environment changed for later tests.
    if (saved) ::setenv("SSL_CERT_FILE", saved_value.c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(trusted) << trusted.error().message;
    EXPECT_EQ(read_at(**trusted, 2000, 2000), kBody.substr(2000));
}

// --- Archives ---------------------------------------------------------------

TEST_F(RemoteReader, ZipArchiveOpensOverRanges) {
    // The entry is over 2 MiB, so reading it through the archive spans several ranges.
    const std::string entry = random_bytes(2 * 1024 * 1024 + 5, 13);
    {
        int err = 0;
        zip_t* z = zip_open(tmp.str("www/heal.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        ASSERT_NE(z, nullptr);
        // With freep set to 0, libzip does not free the buffer. entry must stay alive until
        // zip_close, which is when the data is actually read.
        zip_source_t* src = zip_source_buffer(z, entry.data(), entry.size(), 0);
        ASSERT_GE(zip_file_add(z, "data/big.bin", src, ZIP_FL_OVERWRITE), 0);
        ASSERT_EQ(zip_close(z), 0);
    }
    // The result is a libzip archive handle, read with ordinary libzip calls. zip_discard closes
    // it without writing anything back.
    auto z = pelto::wire::open_zip_input(base + "/heal.zip");
    ASSERT_TRUE(z) << z.error().message;
    zip_file_t* f = zip_fopen(*z, "data/big.bin", 0);
    ASSERT_NE(f, nullptr);
    std::string got;
    char buf[16384];
    for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    zip_fclose(f);
    zip_discard(*z);
    EXPECT_EQ(got, entry);

    // A file that is not an archive fails with an "open zip" prefix and the URL.
    auto not_zip = pelto::wire::open_zip_input(base + "/f.bin");
    ASSERT_FALSE(not_zip);
    EXPECT_TRUE(not_zip.error().message.starts_with("open zip " + base + "/f.bin: ")) << not_zip.error().message;
}

TEST_F(RemoteReader, HealerRewritesAWoundedFileFromARemoteArchive) {
    const std::string healthy = random_bytes(300000, 21);
    write_file(tmp.path() / "healthy" / "data" / "a.bin", healthy);
    {
        int err = 0;
        zip_t* z = zip_open(tmp.str("www/healthy.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        ASSERT_NE(z, nullptr);
        zip_source_t* src = zip_source_buffer(z, healthy.data(), healthy.size(), 0);
        ASSERT_GE(zip_file_add(z, "data/a.bin", src, ZIP_FL_OVERWRITE), 0);
        ASSERT_EQ(zip_close(z), 0);
    }
    auto walked = pelto::container::WalkDir(tmp.str("healthy"));
    ASSERT_TRUE(walked) << walked.error().message;
    const pelto::container::Container& c = *walked;

    // Each call damages the target file again, then builds a healer from an "archive," spec and a
    // URL. It queues one FILE wound and closes the channel, so Do has exactly one wound to handle.
    auto heal = [&](const std::string& url) {
        write_file(tmp.path() / "target" / "data" / "a.bin", "damaged");
        auto h = pelto::pwr::NewHealer("archive," + url, tmp.str("target"));
        // EXPECT is used because ASSERT macros cannot appear in a lambda that returns a value.
        EXPECT_TRUE(h);
        pelto::pwr::WoundChan chan(4);
        chan.send(pelto::pwr::MakeWound(pelto::pwr::WoundKind::FILE, 0, 0, 7));
        chan.close();
        return (*h)->Do(pelto::Context::background(), c, chan);
    };

    auto healed = heal(base + "/healthy.zip");
    ASSERT_TRUE(healed) << healed.error().message;
    EXPECT_EQ(pelto::testing::read_file(tmp.path() / "target" / "data" / "a.bin"), healthy);

    auto missing = heal(base + "/nope.zip");
    ASSERT_FALSE(missing);
    // A missing archive surfaces as the plain open error, with nothing added by the healer.
    EXPECT_EQ(missing.error().message, "open " + base + "/nope.zip: HTTP 404");
}

}  // namespace
