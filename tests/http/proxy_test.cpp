// The proxy of a run: proxy addresses, bypass lists, the order of the seller's settings, and images
// fetched through a scripted proxy (forwarded http, CONNECT tunnels for https) as they are direct.
#include "http/connectiontest.h"
#include "http/download.h"
#include "http/proxy.h"

#include "httpfixture.h"
#include "platform/files.h"
#include "tools/support/testproxy.h"
#include "tools/support/wholefile.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

TEST(ProxyAddresses, AddressesAndBypassListsReadAsCurlAndWindowsDo) {
    struct AddressCase {
        const char* text;
        const char* host; // nullptr: refused
        int port;
        const char* authorization;
    };
    const AddressCase addresses[] = {
        {"http://proxy.example:3128", "proxy.example", 3128, nullptr},
        {"proxy.example", "proxy.example", DEFAULT_PROXY_PORT, nullptr},
        {" HTTP://10.0.0.1:8080/ ", "10.0.0.1", 8080, nullptr},
        {"http://user:pa%40ss@proxy.example:3128", "proxy.example", 3128, "Basic dXNlcjpwYUBzcw=="},
        {"http://user@proxy.example:3128", "proxy.example", 3128, "Basic dXNlcjo="},
        {"socks5://proxy.example:1080", nullptr, 0, nullptr},
        {"https://proxy.example:443", nullptr, 0, nullptr},
        {"http://[::1]:3128", nullptr, 0, nullptr},
        {"http://proxy.example:0", nullptr, 0, nullptr},
        {"http://proxy.example:65536", nullptr, 0, nullptr},
        {"http://proxy.example:80x", nullptr, 0, nullptr},
        {"http://:3128", nullptr, 0, nullptr},
        {"http://user:pass@", nullptr, 0, nullptr},
        {"http://pro xy:3128", nullptr, 0, nullptr},
    };
    for (const AddressCase& c : addresses) {
        ProxyServer server;
        char errorText[PROXY_TEXT_SIZE] = {0};
        int parsed = parseProxyAddress(c.text, &server, errorText);
        EXPECT_EQ(parsed, c.host ? 1 : 0) << c.text;
        if (parsed && c.host) {
            EXPECT_STREQ(server.host, c.host) << c.text;
            EXPECT_EQ(server.port, c.port) << c.text;
            EXPECT_STREQ(server.authorization ? server.authorization : "",
                         c.authorization ? c.authorization : "")
                << c.text;
        }
        if (!parsed) {
            EXPECT_NE(errorText[0], '\0') << c.text;
        }
        freeProxyServer(&server);
    }
    std::string tooLong = "http://" + std::string(MAX_PROXY_CREDENTIALS, 'u') + ":p@proxy.example";
    ProxyServer server;
    char errorText[PROXY_TEXT_SIZE] = {0};
    EXPECT_EQ(parseProxyAddress(tooLong.c_str(), &server, errorText), 0);

    struct BypassCase {
        const char* host;
        const char* list;
        int curlStyle;
        int bypassed;
    };
    const BypassCase bypasses[] = {
        {"img.example.com", "example.com", 1, 1},
        {"img.example.com", ".example.com", 1, 1},
        {"EXAMPLE.com", "example.COM", 1, 1},
        {"badexample.com", "example.com", 1, 0},
        {"example.com", "img.example.com", 1, 0},
        {"anything", "*", 1, 1},
        {"img.example.com", "other.test, example.com", 1, 1},
        {"10.1.2.3", "10.0.0.0/8", 1, 1},
        {"11.1.2.3", "10.0.0.0/8", 1, 0},
        {"192.168.1.5", "192.168.1.5", 1, 1},
        {"192.168.1.50", "1.50", 1, 0},
        {"localhost", "<local>", 1, 0},
        {"localhost", "<local>", 0, 1},
        {"img.example.com", "<local>", 0, 0},
        {"img.example.com", "*.example.com", 0, 1},
        {"example.com", "*.example.com", 0, 0},
        {"192.168.3.4", "10.*;192.168.*", 0, 1},
        {"img.example.com", "other.test;example.com", 0, 0},
        {"img.example.com", "http://img.example.com", 0, 1},
        {"IMG.example.com", "img.EXAMPLE.com", 0, 1},
    };
    for (const BypassCase& c : bypasses)
        EXPECT_EQ(hostBypassesProxy(c.host, c.list, c.curlStyle), c.bypassed)
            << c.host << " in " << c.list << " (curl style " << c.curlStyle << ")";
}

// The proxy chosen for http and https addresses, as "host:port" ("" for direct).
struct Chosen {
    std::string source, http, https;
};

Chosen chosen(const char* host = "img.example.test") {
    chooseProxy(0);
    Chosen result{proxySourceName(), "", ""};
    for (int secure : {0, 1}) {
        ProxyServer server;
        if (proxyFor(host, secure ? 443 : 80, secure, &server)) {
            (secure ? result.https : result.http) =
                std::string(server.host) + ":" + std::to_string(server.port);
            freeProxyServer(&server);
        }
    }
    return result;
}

TEST(ProxyChoice, TheOptionThenTheEnvironmentAsCurlReadsIt) {
    struct Case {
        const char* option; // nullptr: not given
        const char* noProxyOption;
        std::vector<std::pair<const char*, const char*>> environment;
        const char* host;
        Chosen expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, {}, "img.example.test", {"none", "", ""}},
        {nullptr, nullptr, {{"http_proxy", "p1:1"}}, "img.example.test", {"environment", "p1:1", ""}},
#ifndef _WIN32
        // Only the lower-case http_proxy counts (a CGI program's HTTP_PROXY is the request's).
        {nullptr, nullptr, {{"HTTP_PROXY", "p1:1"}}, "img.example.test", {"none", "", ""}},
        {nullptr, nullptr, {{"HTTPS_PROXY", "p2:2"}}, "img.example.test", {"environment", "", "p2:2"}},
#endif
        {nullptr,
         nullptr,
         {{"https_proxy", "p2:2"}, {"all_proxy", "p3:3"}},
         "img.example.test",
         {"environment", "p3:3", "p2:2"}},
        {nullptr,
         nullptr,
         {{"all_proxy", "p3:3"}, {"no_proxy", "example.test"}},
         "img.example.test",
         {"environment", "", ""}},
        {nullptr,
         nullptr,
         {{"all_proxy", "p3:3"}, {"no_proxy", "other.test"}},
         "img.example.test",
         {"environment", "p3:3", "p3:3"}},
        {nullptr, nullptr, {{"http_proxy", "socks5://p1:1"}}, "img.example.test", {"environment", "", ""}},
        {"http://user:secret@p4:4",
         nullptr,
         {{"http_proxy", "p1:1"}},
         "img.example.test",
         {"option", "p4:4", "p4:4"}},
        {"", nullptr, {{"http_proxy", "p1:1"}}, "img.example.test", {"option", "", ""}},
        {"p4:4", "img.example.test", {}, "img.example.test", {"option", "", ""}},
        {nullptr,
         "img.example.test",
         {{"all_proxy", "p3:3"}, {"no_proxy", "other.test"}},
         "img.example.test",
         {"environment", "", ""}},
    };
    for (const Case& c : cases) {
        char errorText[PROXY_TEXT_SIZE] = {0};
        ASSERT_EQ(setProxyOption(c.option, c.noProxyOption, errorText), 1) << errorText;
        for (const auto& variable : c.environment)
            setEnvironmentVariable(variable.first, variable.second);
        Chosen got = chosen(c.host);
        for (const auto& variable : c.environment)
            setEnvironmentVariable(variable.first, nullptr);
        std::string label = std::string(c.option ? c.option : "(no option)") + " / " +
                            (c.environment.empty() ? "" : c.environment[0].first);
        EXPECT_EQ(got.source, c.expected.source) << label;
        EXPECT_EQ(got.http, c.expected.http) << label;
        EXPECT_EQ(got.https, c.expected.https) << label;
    }
    char errorText[PROXY_TEXT_SIZE] = {0};
    EXPECT_EQ(setProxyOption("ftp://p:1", nullptr, errorText), 0);
    setProxyOption(nullptr, nullptr, errorText);
    chooseProxy(0);
}

std::string certificate(const std::string& name) {
    return std::string(VEDO_TEST_CERT_DIR) + "/" + name;
}

// Images on a plain server (127.0.0.1, also reached as localhost) and on a TLS server that the
// proxy knows as img.example.test:443; the client reaches neither but through the proxy or a bypass.
struct ProxyTest : NetworkTest {
    TestServer tls;
    TestProxy proxy;
    char errorText[ERROR_TEXT_SIZE];

    void SetUp() override {
        NetworkTest::SetUp();
        ASSERT_EQ(setExtraCaFile(certificate("ca.pem").c_str(), errorText), 1) << errorText;
        ASSERT_EQ(startTlsTestServer(tls, certificate("server.pem"), certificate("server.key")), 1);
        ASSERT_EQ(startTestProxy(proxy), 1);
        mapProxyHost(proxy, "img.example.test:443", "127.0.0.1:" + std::to_string(tls.port));
        for (int i = 0; i < 3; i++) {
            std::string path = "/" + std::to_string(i) + ".jpg";
            serveResource(server, path, jpegBody(30000, 70u + static_cast<unsigned>(i)));
            serveResource(tls, path, jpegBody(20000, 80u + static_cast<unsigned>(i)));
        }
    }
    void TearDown() override {
        useProxy(nullptr, nullptr);
        closeAllPooledSockets();
        stopTestProxy(proxy);
        stopTestServer(tls);
        setExtraCaFile(nullptr, errorText);
        NetworkTest::TearDown();
    }
    void useProxy(const char* address, const char* noProxy) {
        ASSERT_EQ(setProxyOption(address, noProxy, errorText), 1);
        chooseProxy(0);
        closeAllPooledSockets();
        resetConnectFailures();
    }
    // Downloads the address; the file's bytes, or "" with the failure in errorText.
    std::string fetch(const std::string& address, int keepAlive = 1) {
        std::memset(errorText, 0, sizeof errorText);
        std::string dest = file("image.jpg");
        if (downloadImage(address.c_str(), 1, dest.c_str(), errorText, keepAlive, 0) != DOWNLOAD_STORED)
            return "";
        return readWholeFile(dest);
    }
    std::string error() const { return engineToUtf8(errorText); }
    int count(const std::string& prefix) {
        int n = 0;
        for (const std::string& line : proxyRequestLines(proxy))
            n += line.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
};

TEST_F(ProxyTest, HttpAndHttpsGoThroughTheProxyAsTheyGoDirect) {
    const std::string plain = "http://127.0.0.1:" + std::to_string(server.port);
    const std::string bypassed = "http://localhost:" + std::to_string(server.port);
    struct Case {
        const char* what;
        std::string proxyAddress;
        const char* noProxy;
        std::string authorization; // required by the proxy and expected from the client; "" for none
    };
    const Case cases[] = {
        {"forward and CONNECT", proxyUrl(proxy), "localhost", ""},
        {"Basic authentication", proxyUrl(proxy, "seller:p%40ss word"), "localhost",
         "Basic " + base64Text("seller:p@ss word")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.authorization.empty()) requireProxyBasicAuth(proxy, "seller", "p@ss word");
        useProxy(c.proxyAddress.c_str(), c.noProxy);
        size_t before = proxyRequestLines(proxy).size();
        int connectionsBefore = proxyConnectionCount(proxy);
        for (int i = 0; i < 3; i++) {
            std::string path = "/" + std::to_string(i) + ".jpg";
            EXPECT_EQ(fetch(plain + path), jpegBody(30000, 70u + static_cast<unsigned>(i))) << error();
            EXPECT_EQ(fetch("https://img.example.test" + path),
                      jpegBody(20000, 80u + static_cast<unsigned>(i)))
                << error();
        }
        EXPECT_EQ(fetch(bypassed + "/0.jpg"), jpegBody(30000, 70)) << error();
        std::vector<std::string> lines = proxyRequestLines(proxy);
        std::vector<std::string> authorizations = proxyAuthorizations(proxy);
        lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
        std::vector<std::string> expected = {"CONNECT img.example.test:443 HTTP/1.1"};
        for (int i = 0; i < 3; i++)
            expected.push_back("GET " + plain + "/" + std::to_string(i) + ".jpg HTTP/1.1");
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(lines, expected) << "three forwarded requests and one tunnel, none for the bypassed host";
        for (size_t i = before; i < authorizations.size(); i++)
            EXPECT_EQ(authorizations[i], c.authorization);
        EXPECT_EQ(proxyConnectionCount(proxy) - connectionsBefore, 2)
            << "one kept-alive connection per server";
    }
    for (const LoggedRequest& request : receivedRequests(server))
        EXPECT_EQ(request.text.find("Proxy-Authorization"), std::string::npos) << request.text;
}

TEST_F(ProxyTest, AProxyThatRefusesFailsTheImageWithItsAnswer) {
    const std::string plain = "http://127.0.0.1:" + std::to_string(server.port) + "/0.jpg";
    const std::string secure = "https://img.example.test/0.jpg";
    struct Case {
        const char* what;
        void (*script)(TestProxy&);
        std::string address;
        const char* shown;
        int tunnels; // CONNECTs asked: a refusal is not asked again in close mode
    };
    const Case cases[] = {
        {"407 for a forwarded request", [](TestProxy& p) { answerEvery407(p, true); }, plain, "407", 0},
        {"407 for a tunnel", [](TestProxy& p) { answerEvery407(p, true); }, secure, "407", 1},
        {"credentials wanted", [](TestProxy& p) { requireProxyBasicAuth(p, "u", "p"); }, secure, "407", 1},
        {"CONNECT to the port refused", [](TestProxy& p) { refuseConnectToPort(p, 443); }, secure, "403", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(proxy.mutex);
            proxy.alwaysAnswer407 = false;
            proxy.requiredAuthorization.clear();
            proxy.refusedConnectPorts.clear();
            proxy.requestLines.clear();
        }
        c.script(proxy);
        useProxy(proxyUrl(proxy).c_str(), nullptr);
        EXPECT_EQ(fetch(c.address), "");
        EXPECT_NE(error().find(c.shown), std::string::npos) << error();
        EXPECT_EQ(count("CONNECT"), c.tunnels);
        EXPECT_FALSE(fileExists(file("image.jpg").c_str()));
    }
}

TEST_F(ProxyTest, OverridesLeadToTheProxyAndAnUnreachableOneCountsAsTheServer) {
    addConnectOverride(("proxy.example.test:3128:127.0.0.1:" + std::to_string(proxy.port)).c_str());
    useProxy("http://proxy.example.test:3128", nullptr);
    EXPECT_EQ(fetch("https://img.example.test/1.jpg"), jpegBody(20000, 81)) << error();
    EXPECT_EQ(count("CONNECT img.example.test:443"), 1);

    addConnectOverride("proxy.example.test:3128:127.0.0.1:1");
    useProxy("http://proxy.example.test:3128", nullptr);
    for (int i = 0; i < MAX_CONNECT_FAILURES; i++) {
        std::string address = "http://img" + std::to_string(i) + ".example.test/0.jpg";
        EXPECT_EQ(fetch(address, 0), "");
        EXPECT_NE(error().find("代理服务器 proxy.example.test:3128 无法连接"), std::string::npos) << error();
    }
    EXPECT_EQ(connectFailureCount("proxy.example.test", 3128), MAX_CONNECT_FAILURES);
    EXPECT_EQ(fetch("https://img.example.test/2.jpg", 0), "");
    EXPECT_NE(error().find("proxy.example.test:3128 - 连接失败已连续发生5次+"), std::string::npos) << error();
}

} // namespace
