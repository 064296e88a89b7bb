#include <dozi/error.hpp>
#include <dozi/http/file_service.hpp>
#include <dozi/http/server.hpp>
#include <dozi/plugin.hpp>
#include <dozi/scheduler.hpp>

#include "support/http_test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using dozi_test::curl;

// as the programs do: naming the entry points keeps the service linked in
DOZI_REGISTER_STATIC_PLUGIN(FileService);

namespace {

// The UI directory set-up of the agent: the service created by its plugin
// name and mounted as the fallback resource, "/" redirected to the index.
class FileServiceTest : public ::testing::Test {
protected:
    FileServiceTest() : root("files"), web(sched, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        sched.set_num_threads(2);
        ui = root.path() / "ui";
        root.write("secret.txt", "top secret");
        root.write("ui/index.html", "<html>index</html>");
        root.write("ui/sub/app.js", "var x = 1;");
        root.write("ui/a b+c.txt", "spaced");
        std::filesystem::create_symlink(root.path() / "secret.txt", ui / "link.txt");
        service.create("FileService");
    }
    ~FileServiceTest() override {
        web.stop(true);
        sched.shutdown();
    }
    void start(const std::string& cache = "0", const std::string& scan = "0",
               const std::string& writable = "false") {
        service->set_resource("");
        service->set_option("directory", ui.string());
        service->set_option("cache", cache);
        service->set_option("scan", scan);
        service->set_option("writable", writable);
        service->start();
        web.add_resource("", std::ref(*service));
        web.add_redirect("", "/index.html");
        web.start();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(web.get_port()) + path;
    }
    dozi_test::curl_result get(const std::string& path) { return curl({"--path-as-is", url(path)}); }

    dozi_test::scratch_dir root;
    std::filesystem::path ui;
    dozi::single_service_scheduler sched;
    dozi::http::server web;
    dozi::plugin_instance_ptr<dozi::http::plugin_service> service;
};

}  // namespace

TEST_F(FileServiceTest, ServesFilesWithContentTypes) {
    start();
    auto index = get("/");
    EXPECT_EQ(200u, index.status);
    EXPECT_EQ("<html>index</html>", index.body);
    EXPECT_EQ("text/html", index.header("Content-Type"));

    auto js = get("/sub/app.js");
    EXPECT_EQ("var x = 1;", js.body);
    EXPECT_EQ("application/javascript", js.header("Content-Type"));
    EXPECT_EQ("spaced", get("/a%20b+c.txt").body);

    auto head = curl({"-I", url("/sub/app.js")});
    EXPECT_EQ(200u, head.status);
    EXPECT_EQ("10", head.header("Content-Length"));
    EXPECT_EQ("", head.body);

    EXPECT_EQ(404u, get("/missing.html").status);
    EXPECT_EQ(403u, get("/sub").status);  // no directory listings
    auto post = curl({"-d", "x", url("/index.html")});
    EXPECT_EQ(405u, post.status);
    EXPECT_EQ("GET, HEAD", post.header("Allow"));
    EXPECT_EQ(405u, curl({"-X", "DELETE", url("/index.html")}).status);
}

TEST_F(FileServiceTest, NeverServesAPathOutsideTheDirectory) {
    start();
    const char* escapes[] = {
        "/../secret.txt",
        "/sub/../../secret.txt",
        "/%2e%2e/secret.txt",
        "/%2E%2E%2Fsecret.txt",
        "/sub/%2e%2e%2f%2e%2e%2fsecret.txt",
        "/..%5c..%5csecret.txt",  // not a separator here, but no escape either
        "/link.txt",              // a link inside that points outside
    };
    for (const char* path : escapes) {
        auto res = get(path);
        EXPECT_NE(200u, res.status) << path;
        EXPECT_EQ(std::string::npos, res.body.find("top secret")) << path;
    }
    EXPECT_EQ(403u, get("/../secret.txt").status);
    EXPECT_EQ(403u, get("/%2e%2e/secret.txt").status);
    EXPECT_EQ(403u, get("/link.txt").status);
    // an absolute path in the request stays inside the directory
    EXPECT_EQ(404u, get("//etc/passwd").status);
    EXPECT_EQ(404u, get("/%2Fetc%2Fpasswd").status);
    // any ".." segment is refused, even one that would stay inside
    EXPECT_EQ(403u, get("/sub/../sub/app.js").status);
}

TEST_F(FileServiceTest, OptionsAreCheckedAndCacheSettingsApply) {
    EXPECT_THROW(service->set_option("directory", (root.path() / "nope").string()),
                 dozi::error::directory_not_found);
    EXPECT_THROW(service->set_option("directory", (ui / "index.html").string()),
                 dozi::error::directory_not_found);
    for (auto [name, value] : {std::pair{"cache", "3"}, {"scan", "x"}, {"writable", "yes"}, {"file", "a"}})
        EXPECT_THROW(service->set_option(name, value), dozi::error::bad_arg) << name;

    // cache 1 notices a changed file; scan 2 serves only what the start found
    start("1", "2");
    EXPECT_EQ("var x = 1;", get("/sub/app.js").body);
    root.write("ui/sub/app.js", "var x = 22;");
    EXPECT_EQ("var x = 22;", get("/sub/app.js").body);
    root.write("ui/late.txt", "late");
    EXPECT_EQ(404u, get("/late.txt").status);
}

TEST_F(FileServiceTest, WritableAcceptsPutAndDelete) {
    start("0", "0", "true");
    auto created = curl({"-X", "PUT", "--data-binary", "new file", url("/sub/new.txt")});
    EXPECT_EQ(201u, created.status);
    EXPECT_EQ("new file", get("/sub/new.txt").body);
    EXPECT_EQ(204u, curl({"-X", "PUT", "--data-binary", "again", url("/sub/new.txt")}).status);
    EXPECT_EQ("again", get("/sub/new.txt").body);
    EXPECT_EQ(204u, curl({"-X", "DELETE", url("/sub/new.txt")}).status);
    EXPECT_EQ(404u, get("/sub/new.txt").status);
    EXPECT_EQ(403u, curl({"--path-as-is", "-X", "PUT", "--data-binary", "x", url("/../evil.txt")}).status);
    EXPECT_FALSE(std::filesystem::exists(root.path() / "evil.txt"));
    EXPECT_EQ("GET, HEAD, PUT, DELETE", curl({"-d", "x", url("/index.html")}).header("Allow"));
}
