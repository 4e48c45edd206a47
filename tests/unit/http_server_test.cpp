// The test server is itself a peer many tests lean on; check it with curl.
#include "support/http_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::HttpServer;

static std::string run(const std::string& cmd) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
    return out;
}

TEST(TestHttpServer, AnswersAndKeepsConnectionsAlive) {
    HttpServer srv([](const HttpRequest& r) {
        HttpResponse resp;
        resp.headers = {{"Content-Type", "text/plain"}};
        resp.body = r.method + " " + r.target + " " + r.header("x-a").value_or("-") + " " + r.body;
        return resp;
    });
    std::string url = srv.base_url();
    std::string out = run("curl -s -H 'X-A: 1' -d hi " + url + "/p?q " + url + "/second");
    EXPECT_EQ(out, "POST /p?q 1 hiPOST /second 1 hi");
    EXPECT_EQ(srv.connections(), 1);
    EXPECT_EQ(srv.requests(), 2);
}

TEST(TestHttpServer, SendsRawBytesAndStopsWhileHanging) {
    HttpServer srv([](const HttpRequest& r) {
        HttpResponse resp;
        if (r.target == "/hang")
            resp.hang = true;
        else
            resp.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort";
        return resp;
    });
    std::string out = run("curl -s " + srv.base_url() + "/raw; echo \" rc=$?\"");
    EXPECT_EQ(out, "short rc=18\n");
    out = run("curl -s -m 1 " + srv.base_url() + "/hang; echo \"rc=$?\"");
    EXPECT_EQ(out, "rc=28\n");
}
