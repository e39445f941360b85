#include "ui/browser_box/play_host_failure.h"

#include <gtest/gtest.h>

namespace kada {
namespace {

TEST(PlayHostFailure, OnlyThePlayHostsOwnAddressesAreOurs) {
    const std::string host = "127.0.0.1:8765";
    struct Case {
        std::string uri;
        bool ours;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8765/play.php?str=http://a.com/v.mp4", true},
        {"http://127.0.0.1:8765/img/1.html", true},
        {"http://127.0.0.1:8765", true},
        {"HTTP://127.0.0.1:8765/x", true},
        {"http://127.0.0.1:8765?x", true},
        {"http://127.0.0.1:87650/play.php", false},
        {"http://127.0.0.1:8765.example.com/", false},
        {"http://127.0.0.1/play.php", false},
        {"https://127.0.0.1:8765/play.php", false},
        {"http://user@127.0.0.1:8765/", false},
        {"http://a.com/?u=http://127.0.0.1:8765/", false},
        {"ftp://127.0.0.1:8765/", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_play_host_uri(c.uri, host), c.ours) << c.uri;
    EXPECT_TRUE(is_play_host_uri("http://VOD.example.com/play.php", "vod.example.com"));
}

TEST(PlayHostFailure, KnowsAServiceOnThisMachine) {
    for (const char* host : {"127.0.0.1:8765", "127.0.0.1", "127.1.2.3:80", "localhost", "LocalHost:8765"})
        EXPECT_TRUE(is_loopback_host(host)) << host;
    for (const char* host : {"vod.example.com", "10.0.0.1:8765", "127.0.0.1.example.com", "127.example:80",
                             "localhost.example.com", "128.0.0.1", ""})
        EXPECT_FALSE(is_loopback_host(host)) << host;
}

TEST(PlayHostFailure, ThePageSaysWhatToStartOnlyForAServiceOnThisMachine) {
    const std::string local = play_host_failure_page("127.0.0.1:8765", "Could not connect to 127.0.0.1: Connection refused");
    EXPECT_NE(local.find("播放服务没有回应"), std::string::npos);
    EXPECT_NE(local.find("<code>127.0.0.1:8765</code>"), std::string::npos);
    EXPECT_NE(local.find("systemctl --user start kada-vod-service.socket"), std::string::npos);
    EXPECT_NE(local.find("kada-vod-service --listen 127.0.0.1:8765"), std::string::npos);
    EXPECT_NE(local.find("Connection refused"), std::string::npos);

    const std::string remote = play_host_failure_page("vod.example.com", "Error resolving “vod.example.com”");
    EXPECT_NE(remote.find("<code>vod.example.com</code>"), std::string::npos);
    EXPECT_EQ(remote.find("kada-vod-service"), std::string::npos);
    EXPECT_EQ(remote.find("systemctl"), std::string::npos);
}

TEST(PlayHostFailure, ThePageRunsNothingAndFetchesNothing) {
    const std::string page = play_host_failure_page("127.0.0.1:8765", "<script>alert(1)</script><img src=x>");
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;"), std::string::npos);
    EXPECT_NE(page.find("default-src 'none'"), std::string::npos);
    EXPECT_EQ(page.find(" src=\""), std::string::npos);
    EXPECT_EQ(page.find("href="), std::string::npos);
}

}  // namespace
}  // namespace kada
